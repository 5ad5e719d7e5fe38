#pragma once
// Small readers and builders over provider messages ({"role", "content"} objects). The
// walkers take a cursor that counts the messages already passed from the newest end, so a
// caller can take as many results as it needs and stop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::providers {

// The plain text of a "content" value: null empty, a string itself, a list its "text"
// strings joined with one line feed, anything else its compact JSON.
std::string content_text(const Json& content);

// The next "Person: ..." / "You: ..." line, walking from the newest message.
std::optional<std::string> next_transcript_line(const Json& messages, std::size_t& cursor);
// The next "- ..." line of a list of texts; `is_command` marks short commands to skip.
std::optional<std::string> bullet_item_line(const std::vector<std::string>& texts, std::size_t& cursor,
                                            const std::function<bool(std::string_view)>& is_command);
// The text of the next earlier user message without internal markers.
std::optional<std::string> prev_user_text(const Json& messages, std::size_t& cursor);
std::optional<std::string> prev_user_text(const std::vector<OrderedJson>& messages, std::size_t& cursor);
// The next text of a "text" or "input_text" part.
std::optional<std::string> next_text_part(const Json& parts, std::size_t& cursor);
// The position of the next earlier real user turn (not tool results, not internal goal text).
std::optional<std::size_t> next_thread_message(const Json& messages, std::size_t& cursor);
std::optional<std::size_t> next_thread_message(const std::vector<OrderedJson>& messages, std::size_t& cursor);
// The next shared-memory item's name under `names` (harness id to name), or its id.
std::optional<std::string> next_mapped_memory_item(const Json& items, std::size_t& cursor,
                                                   const std::map<std::string, std::string>& names);

Json strip_goal_internal_flag(Json message);
std::optional<std::string> tool_function_name(const Json& definition);
OrderedJson cached_text_block(std::string_view text);

}  // namespace qv::providers
