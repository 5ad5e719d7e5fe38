#pragma once
// The process-wide state of room and group runs: the gate that lets one room or group run
// answer at a time, the room and group whose runs go on with their stop flags, and the
// table that tells a turn's tools which room, group or channel chat the turn belongs to.
//
// Thread safety: the flags are atomic; the slots and the table each have their own lock,
// held only for one copy or change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/stop_signal.h"

namespace qv::rooms {

inline constexpr std::string_view kBusy = "Another room or group is answering. Wait for it to finish first.";

// Held by the one run that answers; releasing it (also on destruction) frees the gate.
class RoomGroupGate {
 public:
  RoomGroupGate() = default;
  RoomGroupGate(RoomGroupGate&& other) noexcept : held_(other.held_) { other.held_ = false; }
  RoomGroupGate& operator=(RoomGroupGate&&) = delete;
  ~RoomGroupGate() { release(); }
  void release();

 private:
  friend std::optional<RoomGroupGate> acquire_room_group_gate();
  bool held_ = false;
};
// None when another run holds the gate; never waits.
std::optional<RoomGroupGate> acquire_room_group_gate();

// Clears the room stop flag and marks `room_id` as the room whose run goes on.
void begin_room_run(std::string_view room_id);
void end_room_run();
std::optional<std::string> active_room_run();
bool room_stop_requested();
// Sets the room stop flag when `room_id` is the running room.
bool request_room_stop(std::string_view room_id);

void begin_group_run(std::string_view group_id);
void end_group_run();
std::optional<std::string> active_group_run();
bool group_stop_requested();
// Sets the group stop flag when `group_id` is the running group.
bool request_group_stop(std::string_view group_id);
// The flags as the stop signals the runs hand to their turns; they live for the process.
std::shared_ptr<StopSignal> room_stop_signal();
std::shared_ptr<StopSignal> group_stop_signal();
// The chat stop reaches a group run too.
void request_any_group_stop();

// Where a registered turn comes from.
enum class ThreadKind : std::uint8_t { room = 0, group = 1, channel = 2 };

// The record of a thread whose turn runs for a room, a group or a channel chat. A channel
// chat's record names its connection in `owner_id` and its chat key in `parent_id`; its
// run id is empty.
struct ThreadInfo {
  std::string thread_key;
  std::string owner_id;  // the room, the group or the channel connection
  std::string run_id;
  std::string companion_id;
  std::string message_text;
  std::optional<std::string> parent_id;
  ThreadKind kind = ThreadKind::room;
};
void register_thread_info(ThreadInfo info);
void unregister_thread_info(std::string_view thread_key);
std::optional<ThreadInfo> registered_thread_info(std::string_view thread_key);

}  // namespace qv::rooms
