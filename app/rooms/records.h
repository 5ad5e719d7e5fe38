#pragma once
// Rooms and companion groups as companions.db keeps them: the records read out of the room
// and group tables, their JSON forms for the windows, and the reads over them. Writes live
// in writers.h; the runs in runs.h.
//
// Thread safety: every read opens its own connection and may run on any thread; the running
// flag of a room is read from the program's run state (run_state.h) the read is given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"
#include "app/companions/directives.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::rooms {

class RunState;

inline constexpr std::string_view kDefaultColor = "#C8D2FC";
inline constexpr std::string_view kFormerCompanion = "Former companion";
inline constexpr std::string_view kRoomGone = "Room no longer exists.";
inline constexpr std::string_view kGroupGone = "Group no longer exists.";
inline constexpr std::size_t kTopLevelLimit = 200;

struct Gif {
  std::string url;
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// An object (keys in any order, others ignored) or an array of the values in order.
Result<Gif> read_gif(const Json& value);
OrderedJson gif_json(const Gif& gif);

struct RoomMember {
  std::string companion_id;
  std::string name;
  std::string color;
  std::int64_t sort = 0;
};

struct Room {
  std::string id;
  std::string name;
  std::string topic;
  std::string color;
  std::int64_t created_at = 0;
  std::int64_t last_at = 0;
  std::string last_preview;
  std::optional<std::int64_t> archived_at;
  std::vector<RoomMember> members;
  std::int64_t unread = 0;
  bool running = false;
};

struct ReactionAuthor {
  std::string kind;
  std::string id;
};
struct RoomReaction {
  std::string emoji;
  std::int64_t count = 0;
  bool mine = false;
  std::vector<ReactionAuthor> by;
};
// One reaction row of a message: emoji, author kind, author id.
struct ReactionRow {
  std::string emoji;
  std::string author_kind;
  std::string author_id;
};

struct RoomMessage {
  std::string id;
  std::string room_id;
  std::optional<std::string> run_id;
  std::optional<std::string> parent_id;
  std::string author_kind;
  std::optional<std::string> author_id;
  std::string author_name;
  std::string text;
  std::string status = "ok";
  std::int64_t created_at = 0;
  std::int64_t reply_count = 0;
  std::int64_t last_reply_at = 0;
  std::vector<RoomReaction> reactions;
  std::vector<OrderedJson> steps;
  std::vector<OrderedJson> sources;
  std::optional<Gif> gif;
  std::optional<std::string> attachment_name;
  std::optional<std::string> attachment_path;
};

OrderedJson room_json(const Room& room);
OrderedJson room_message_json(const RoomMessage& message);
OrderedJson reactions_json(const std::vector<RoomReaction>& reactions);

// A room is `running` while `runs` names it as the running room and no stop was asked for.
Result<std::vector<Room>> list_rooms(const companions::CompanionsStore& store, const companions::CompanionSettings& settings,
                                     const RunState& runs);
Result<std::optional<Room>> load_room(Db& db, std::string_view room_id, const std::vector<companions::Companion>& companions,
                                      const RunState& runs);
// "Room no longer exists." when the room is gone.
Result<Room> load_room(const companions::CompanionsStore& store, std::string_view room_id, const companions::CompanionSettings& settings,
                       const RunState& runs);
// No parent: the newest 200 top-level messages, oldest first, with reply counts; a parent:
// every reply of that thread, oldest first.
Result<std::vector<RoomMessage>> list_room_messages(const companions::CompanionsStore& store, std::string_view room_id, const std::optional<std::string>& parent);
std::vector<RoomReaction> group_room_reactions(const std::vector<ReactionRow>& rows);
Result<std::vector<RoomReaction>> list_message_reactions(Db& db, std::string_view message_id);
// The twelve columns of `room_messages` in table order.
Result<RoomMessage> read_room_message_row(const Statement& row);

// The text before the first " could not answer: ", none without it.
std::optional<std::string> failed_reply_author(std::string_view text);

struct CompanionGroup {
  std::string id;
  std::string name;
  std::string color = std::string(kDefaultColor);
  std::string mode = "lead";
  std::int64_t max_speakers = 3;
  std::int64_t max_rounds = 1;
  std::string charter;
  std::string notes;
  std::vector<companions::GroupMember> members;
  std::int64_t created_at = 0;
  std::optional<std::string> last_message;
  std::optional<std::int64_t> last_at;
  bool running = false;
};

struct GroupMessage {
  std::string id;
  std::string group_id;
  std::optional<std::string> run_id;
  std::int64_t step = 0;
  std::string speaker_kind;
  std::optional<std::string> speaker_id;
  std::string speaker_name;
  std::string to_kind;
  std::optional<std::string> to_id;
  std::optional<std::string> reply_to;
  std::string kind;
  std::string status;
  std::string text;
  std::optional<std::string> evidence;
  std::optional<std::string> unblock;
  std::int64_t created_at = 0;
};

OrderedJson group_json(const CompanionGroup& group);
OrderedJson group_message_json(const GroupMessage& message);

Result<std::vector<CompanionGroup>> list_companion_groups(const companions::CompanionsStore& store, const companions::CompanionSettings& settings);
Result<std::optional<CompanionGroup>> load_companion_group_rows(Db& db, std::string_view group_id,
                                                                const std::vector<companions::Companion>& companions);
// "Group no longer exists." when the group is gone.
Result<CompanionGroup> load_companion_group(const companions::CompanionsStore& store, std::string_view group_id, const companions::CompanionSettings& settings);
// The newest `limit`, oldest first.
Result<std::vector<GroupMessage>> list_group_messages(const companions::CompanionsStore& store, std::string_view group_id, std::size_t limit);
Result<GroupMessage> read_group_message_row(const Statement& row);

}  // namespace qv::rooms
