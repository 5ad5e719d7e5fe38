#pragma once
// `tool_output_read`: reads an earlier tool result that the context replaced by a stub, one
// slice at a time, by the tool call id the stub names. Offsets and lengths count characters.
//
// A plain function over the thread's messages in provider form; it changes nothing.

#include <string>
#include <vector>

#include "app/core/json.h"

namespace qv::tools {

inline constexpr std::size_t kToolOutputDefaultLimit = 8'000;
inline constexpr std::size_t kToolOutputMaxLimit = 16'000;

// The result text: {"id", "offset", "total", "content", "next_offset"}, or {"error": text}.
std::string run_tool_output_read(const std::vector<OrderedJson>& messages, const OrderedJson& arguments);

}  // namespace qv::tools
