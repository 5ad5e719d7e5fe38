#pragma once
// Every write of room and group messages: the record ids, the room preview, the message
// rows of rooms with their media and activity, and the runs and messages of groups.
//
// Thread safety: each call opens its own connection; the id sequence is atomic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"
#include "app/companions/directives.h"
#include "app/core/result.h"
#include "app/rooms/records.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::rooms {

// White space collapsed; longer than `limit` characters: its first limit-1 and "…".
std::string preview_text(std::string_view text, std::size_t limit);
// Each "```openui-lang" block up to the next fence (or the end) becomes "[interactive card]".
std::string mask_interactive_cards(std::string_view text);
// The text with cards masked, then " [GIF: title]" and " [attached name]".
std::string room_message_display_text(const RoomMessage& message);

Result<RoomMessage> insert_room_message(Db& db, std::string_view room_id, std::string_view run_id,
                                        const std::optional<std::string>& parent_id, std::string_view author_kind,
                                        const std::optional<std::string>& author_id, std::string_view author_name,
                                        std::string_view text);
Result<RoomMessage> post_person_room_message(const companions::CompanionsStore& store, std::string_view room_id, std::string_view run_id,
                                             const std::optional<std::string>& parent_id, std::string_view text);
Result<RoomMessage> post_room_system_message(const companions::CompanionsStore& store, std::string_view room_id, std::string_view run_id, std::string_view text);
// A companion's message in a room.
Result<RoomMessage> post_room_message(const companions::CompanionsStore& store, std::string_view room_id, std::string_view run_id,
                                      const std::optional<std::string>& author_id, std::string_view author_name,
                                      std::string_view text, const std::optional<std::string>& parent_id);
Result<void> set_room_message_media(const companions::CompanionsStore& store, RoomMessage& message, const std::optional<Gif>& gif,
                                    const std::optional<std::string>& attachment_name,
                                    const std::optional<std::string>& attachment_path);
Result<void> set_room_message_activity(const companions::CompanionsStore& store, std::string_view message_id, const std::vector<OrderedJson>& steps,
                                       const std::vector<OrderedJson>& sources);
// A companion's reaction, replacing an equal one; the target's reactions are read again.
Result<void> add_companion_reaction(const companions::CompanionsStore& store, RoomMessage& target, std::string_view companion_id, std::string_view emoji);
void emit_room_turn(ipc::EventSink& events, const RoomMessage& message);
OrderedJson room_run_status(std::string_view room_id, std::string_view run_id, std::string_view status);

struct GroupRun {
  std::string id;
  std::string group_id;
  std::string prompt;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

Result<std::int64_t> next_group_step(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id);
Result<GroupMessage> insert_group_message(const companions::CompanionsStore& store, GroupMessage message);
Result<GroupRun> insert_group_run(const companions::CompanionsStore& store, std::string_view group_id, std::string_view prompt);
// Failures are ignored: the run keeps its former status.
void set_group_run_status(const companions::CompanionsStore& store, std::string_view run_id, std::string_view status);
Result<GroupMessage> append_user_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id,
                                               std::string_view text, const std::optional<std::string>& reply_to);
Result<GroupMessage> append_system_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id,
                                                 std::string_view text);
// A member's answer with the fields its directives give.
Result<GroupMessage> append_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id,
                                          const companions::Companion& speaker,
                                          const companions::ReplyDirectives& reply,
                                          const std::optional<std::string>& reply_to);
// One of the group's newest 200 messages; none also when the read fails.
std::optional<GroupMessage> find_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view message_id);

}  // namespace qv::rooms
