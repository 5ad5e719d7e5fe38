#pragma once
// Whether a text just written still parses in its file's format (JSON, YAML, a GraphQL query
// document), so the model learns at once that it broke the syntax. Pure.

#include <optional>
#include <string_view>

#include "app/core/json.h"

namespace qv::coding_tools {

inline constexpr std::size_t kDiagnosedBytes = 1000000;

// None, or [{"severity": "error", "message": ...}] with the parser's first line, at most 300
// characters. Chosen by the lower-cased extension; texts above 1,000,000 bytes are not parsed.
std::optional<OrderedJson> write_diagnostics(std::string_view display_path, std::string_view text);

}  // namespace qv::coding_tools
