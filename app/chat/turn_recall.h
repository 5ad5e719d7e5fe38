#pragma once
// Shared memories in a turn's request: the excerpts put before the latest user message, and
// the output text of the progress line that reports them.
//
// Thread safety: pure.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace qv::chat {

// The progress output: the count and harness names, then at most 12 lines of up to 240
// characters each.
std::string shared_memory_output(const Json& memories);

// Puts the memories in front of the latest user message of the view and gives its index;
// none when that message cannot take them (none, or it carries tool results).
std::optional<std::size_t> put_recall_excerpts(std::vector<OrderedJson>& view, const Json& memories);

}  // namespace qv::chat
