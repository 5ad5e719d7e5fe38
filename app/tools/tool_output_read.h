#pragma once
// `tool_output_read`: reads an earlier tool result that the context replaced by a stub, one
// slice at a time, by the tool call id the stub names. Offsets and lengths count characters.
//
// A plain function over the thread's messages in provider form; it changes nothing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/extension/tools.h"

#include "app/core/json.h"

namespace qv::tools {

inline constexpr std::size_t kToolOutputDefaultLimit = 8'000;
inline constexpr std::size_t kToolOutputMaxLimit = 16'000;

// The result text: {"id", "offset", "total", "content", "next_offset"}, or {"error": text}.
std::string run_tool_output_read(const std::vector<OrderedJson>& messages, const OrderedJson& arguments);

// The thread's messages in provider form.
using ThreadMessages = std::function<std::vector<OrderedJson>(std::string_view thread_key)>;

// `tool_output_read` as a family, offered to every turn first at the reading place; a read
// that may run ahead.
std::unique_ptr<extension::ToolFamily> tool_output_read_family(ThreadMessages messages);

}  // namespace qv::tools
