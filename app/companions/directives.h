#pragma once
// Replies of companions that talk to each other: the directive lines a reply ends with
// ("To:", "Status:", "Result:", "Evidence:", "Unblock:") taken apart from its body, and
// the at-sign mentions of group members that pick an addressee.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::companions {

// A companion taking part in a discussion; only `companion_id` and `name` are read here.
struct GroupMember {
  std::string companion_id;
  std::string name;
  std::string role;  // "lead" or "member"
  std::int64_t sort = 0;
};

struct ReplyDirectives {
  std::string audience = "group";  // "user", "group" or "member"
  std::string status = "done";     // "done", "partial" or "blocked"
  std::string text;
  std::string kind = "answer";      // "question" when addressed to a member
  std::optional<std::string> target;  // the addressed member's companion id
  std::optional<std::string> evidence;
  std::optional<std::string> unblock;
};

inline constexpr std::string_view kNoAnswerText = "No answer text.";

// Never fails; touches no state.
ReplyDirectives parse_exchange_reply(std::string_view reply, const std::vector<GroupMember>& members);

// The companion ids of the members the text names with "@name" or "@\"name\"", in member
// order, each once. Case is ignored on both sides (full Unicode lower-casing).
std::vector<std::string> mention_names(std::string_view text, const std::vector<GroupMember>& members);

// The rest of `text` after `prefix` when it starts with it, ignoring ASCII case only.
std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix);

// True for the Unicode white-space code point that starts at `at` in `text`.
bool white_space_at(std::string_view text, std::size_t at);
// True for the Unicode white-space code point that ends just before `end`.
bool white_space_before(std::string_view text, std::size_t end);

}  // namespace qv::companions
