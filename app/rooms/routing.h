#pragma once
// Who answers in a room: the first speaker after the person's message, and the companions a
// reply hands the turn to, read from its @mentions.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/rooms/records.h"

namespace qv::rooms {

// A lowercased text names the member with @"name" anywhere, or with @name standing alone
// among ASCII letters, digits and underscores (every byte beyond ASCII counts as a letter).
bool text_mentions_member(std::string_view lowered, const RoomMember& member);
std::vector<std::string> mentioned_member_ids(const std::vector<RoomMember>& members, std::string_view text);

// The first speaker: an explicit or written mention, else the author of the message replied
// to, else the first member; none in an empty room. `routed` is asked only when none of
// those decide and the room has two members or more; its none falls to the first member.
std::optional<std::string> choose_first_speaker(const Room& room, std::string_view prompt,
                                                const std::optional<std::vector<std::string>>& mention_ids,
                                                const std::optional<RoomMessage>& reply_target,
                                                const std::optional<std::string>& routed);
// Whether the room needs its router for the first speaker.
bool first_speaker_needs_router(const Room& room, std::string_view prompt,
                                const std::optional<std::vector<std::string>>& mention_ids,
                                const std::optional<RoomMessage>& reply_target);

enum class MentionVerdict { asks, not_asked, unclear };
// How a reply mentions one member (by its display name).
MentionVerdict read_mention(std::string_view reply, std::string_view name);

// The members a reply mentions, other than its author, by their reading: those it asks and
// those it leaves unclear, each in member order.
struct ReplyMentions {
  std::vector<std::string> asks;
  std::vector<std::string> unclear;
};
ReplyMentions read_reply_mentions(const Room& room, const RoomMessage& reply);
// The members a reply hands the turn to: the asked ones, then the unclear ones kept (those
// no decision dropped); every other member when that leaves nobody.
std::vector<std::string> handoff_queue(const Room& room, const RoomMessage& reply, const ReplyMentions& mentions);
// The same with every unclear mention counted as asking, as when no decision answers.
std::vector<std::string> handoff_queue(const Room& room, const RoomMessage& reply);

// ---- the texts of the router and the hand-off questions ----

// At most `limit` lines "{author}: {display text, 240 characters}", newest first; the
// newest messages of the person that repeat `prompt` are left out.
std::vector<std::string> room_history_lines(const std::vector<RoomMessage>& messages, std::size_t limit,
                                            std::string_view prompt);

// The router's options ({"id","description"} per member, in member order) and the
// conversation it reads (ten earlier lines, oldest first, then "Person (now): ...").
struct RouterRequest {
  std::vector<Json> options;
  std::string conversation;
};
RouterRequest room_router_request(const std::vector<RoomMember>& members, const std::vector<RoomMessage>& messages,
                                  std::string_view prompt, const std::vector<companions::Companion>& companions);
// The coding-agent question for the first speaker, and the option id it chose (none for
// "none" or anything that is not an option).
std::string router_cli_prompt(const RouterRequest& request);
OrderedJson router_cli_schema(const RouterRequest& request);
std::optional<std::string> router_cli_choice(const RouterRequest& request, const std::optional<OrderedJson>& answer);

// The decision model's question whether `reply` asks the member named `name`.
OrderedJson handoff_questions(std::string_view name);
OrderedJson handoff_state(std::string_view reply);
// Yes at 0.5 or more, no below; none for anything else.
std::optional<bool> handoff_answer(const std::optional<OrderedJson>& result);
std::string handoff_cli_prompt(std::string_view name, std::string_view reply);
OrderedJson handoff_cli_schema();
std::optional<bool> handoff_cli_answer(const std::optional<OrderedJson>& answer);

}  // namespace qv::rooms
