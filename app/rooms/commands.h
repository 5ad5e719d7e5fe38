#pragma once
// The front-end commands of rooms and companion groups: listing, saving, deleting, reading
// and clearing them, the person's reactions and read marks, and stopping a run. Sending into
// a room or a group is registered by the program with the run services (runs.h).
//
// Thread safety: each command opens its own connection; the stop commands only touch the
// program's run state.

#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/rooms/records.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::rooms {

class RunState;

inline constexpr std::string_view kDefaultGroupCharter =
    "Be brief. Do not acknowledge or repeat another member. Write one reply per turn. Put the answer or finding first. "
    "Cite evidence in the Evidence line. Say when you do not know. Address a member as @Name. The lead answers the "
    "user and never narrates the discussion.";

Result<OrderedJson> room_list(const companions::CompanionsStore& store, const RunState& runs, const companions::CompanionSettings& settings);
Result<OrderedJson> room_save(const companions::CompanionsStore& store, const RunState& runs, std::string_view window, ipc::EventSink& events,
                              const companions::CompanionSettings& settings, const Json& draft);
// A run still answering in the room is asked to stop.
Result<OrderedJson> room_delete(const companions::CompanionsStore& store, RunState& runs, std::string_view window, ipc::EventSink& events,
                                std::string_view room_id);
Result<OrderedJson> room_messages(const companions::CompanionsStore& store, std::string_view room_id, const std::optional<std::string>& parent_id);
Result<OrderedJson> room_react(const companions::CompanionsStore& store, std::string_view window, std::string_view message_id, std::string_view emoji);
Result<OrderedJson> room_read(const companions::CompanionsStore& store, std::string_view room_id);
Result<OrderedJson> room_clear_history(const companions::CompanionsStore& store, std::string_view window, ipc::EventSink& events, std::string_view room_id);

Result<OrderedJson> companion_group_list(const companions::CompanionsStore& store, const companions::CompanionSettings& settings);
Result<OrderedJson> companion_group_save(const companions::CompanionsStore& store, std::string_view window, ipc::EventSink& events,
                                         const companions::CompanionSettings& settings, const Json& group);
// A discussion still going on in the group is asked to stop.
Result<OrderedJson> companion_group_delete(const companions::CompanionsStore& store, RunState& runs, std::string_view window, ipc::EventSink& events,
                                           std::string_view group_id);
Result<OrderedJson> companion_group_clear_history(const companions::CompanionsStore& store, std::string_view window, ipc::EventSink& events,
                                                  std::string_view group_id);
Result<OrderedJson> companion_group_messages(const companions::CompanionsStore& store, std::string_view group_id);
// Checks and normalises a group's seats in place.
Result<void> validate_group_members(std::vector<companions::GroupMember>& members,
                                    const std::vector<companions::Companion>& companions);

// Every command above with `room_stop` and `companion_group_stop`.
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::rooms
