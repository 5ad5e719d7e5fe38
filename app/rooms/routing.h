#pragma once
// Who answers in a room: the first speaker after the person's message, and the companions a
// reply hands the turn to, read from its @mentions.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The members a reply hands the turn to, in order; every other member when it asks nobody.
// Unclear mentions count as asks, as when no decision answers.
std::vector<std::string> handoff_queue(const Room& room, const RoomMessage& reply);

}  // namespace qv::rooms
