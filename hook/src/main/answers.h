#pragma once
// The desktop program's reply to a relayed hook event, turned into the answer the coding
// agent reads on standard output. Each writer gives one line of JSON, or nothing for a reply
// it cannot use.

#include <optional>
#include <string>
#include <string_view>

#include "hook/src/main/json_io.h"

namespace qv::hook {

inline constexpr std::size_t kReasonBytes = 500;
inline constexpr std::size_t kPromptContextBytes = 6000;

// "allow", "always" (with the agent's permission suggestions, when kept) or "deny" (with the
// reply's cleaned reason), as a reply object or as a bare word.
std::optional<std::string> write_permission_decision(std::string_view reply, const std::optional<Json>& suggestions);
// The checked answers, written into the agent's own question input.
std::optional<std::string> write_question_answers(std::string_view reply, const Json& questions,
                                                  std::string_view base_event_name);
// Shared-memory context for the prompt, 1 to 6000 bytes.
std::optional<std::string> write_prompt_context(std::string_view reply);

// A reason as the agent shows it: control characters made spaces, white space runs made one
// space, trimmed, cut to 500 bytes on a character boundary.
std::string clean_reason(std::string_view reason);

}  // namespace qv::hook
