#pragma once
// What other areas read of rooms and companion groups: the rooms with their messages, the
// groups (kept in `companions.db`) with theirs, and the name in a "could not answer" notice.
// Rooms are not built in this version: listing them answers an error text, which readers
// count as no rooms.
//
// Thread safety: every function opens its own connection and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::companions {

inline constexpr std::string_view kRoomsUnavailable = "Rooms are not available in this version of Quonvelli.";

struct Room {
  std::string id;
  std::string name;
};

struct RoomMessage {
  std::optional<std::string> run_id;
  std::string author_kind;  // "user", "companion" or "system"
  std::string author_id;
  std::string text;
  std::int64_t created_at = 0;
};

struct CompanionGroup {
  std::string id;
  std::string name;
};

struct GroupMessage {
  std::string speaker_kind;
  std::string text;
  std::int64_t created_at = 0;
};

Result<std::vector<Room>> list_rooms();
// With no parent, the room's 200 newest top-level messages.
Result<std::vector<RoomMessage>> list_room_messages(std::string_view room_id, const std::optional<std::string>& parent);

// Every group of companions.db, oldest first.
Result<std::vector<CompanionGroup>> list_companion_groups();
// The group's `limit` newest messages, oldest first.
Result<std::vector<GroupMessage>> list_group_messages(std::string_view group_id, std::size_t limit);

inline constexpr std::string_view kGroupTalkUnavailable = "Group discussions are not available in this version of Quonvelli.";

// A group with its members (companion id, name and role, in their order); none when the
// group is gone.
struct GroupWithMembers {
  std::string id;
  std::string name;
  struct Member {
    std::string companion_id;
    std::string role;
  };
  std::vector<Member> members;
};
Result<std::optional<GroupWithMembers>> load_companion_group(std::string_view group_id);

// Posting a companion's message into a room run, or a member's reply into a group run: the
// room and group conversations are not built, so both answer an error text.
Result<void> post_room_message(std::string_view room_id, std::string_view run_id, std::string_view companion_id,
                               std::string_view text, const std::optional<std::string>& thread);
Result<void> append_group_message(std::string_view group_id, std::string_view run_id, std::string_view companion_id,
                                  std::string_view text, const std::optional<std::string>& extra);

// The text before the first " could not answer: ", which may be empty; none without it.
std::optional<std::string> could_not_answer_name(std::string_view text);

}  // namespace qv::companions
