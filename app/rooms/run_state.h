#pragma once
// The state of room and group runs that the program owns once: the gate that lets one room
// or group run answer at a time, the room and group whose runs go on with their stop
// signals, and the table that tells a turn's tools which room, group or channel chat the
// turn belongs to.
//
// Thread safety: every member of `RunState` may be called from any thread. The gate is atomic
// and the stop signals are safe on their own; each slot and the thread table have their own
// lock, held only for one copy or change, and no code path holds two of them at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/stop_signal.h"
#include "app/core/mutex.h"

namespace qv::rooms {

inline constexpr std::string_view kBusy = "Another room or group is answering. Wait for it to finish first.";

// Held by the one run that answers; releasing it (also on destruction) frees the gate of the
// run state it came from, which must outlive it.
class RoomGroupGate {
 public:
  RoomGroupGate(RoomGroupGate&& other) noexcept : busy_(other.busy_) { other.busy_ = nullptr; }
  RoomGroupGate& operator=(RoomGroupGate&&) = delete;
  ~RoomGroupGate() { release(); }
  void release();

 private:
  friend class RunState;
  explicit RoomGroupGate(std::atomic<bool>* busy) : busy_(busy) {}
  std::atomic<bool>* busy_ = nullptr;  // null once released
};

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

class RunState {
 public:
  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // None when another run holds the gate; never waits.
  std::optional<RoomGroupGate> acquire_gate();

  // Lowers the room stop signal and marks `room_id` as the room whose run goes on.
  void begin_room_run(std::string_view room_id);
  void end_room_run();
  std::optional<std::string> active_room_run() const;
  bool room_stop_requested() const;
  // Raises the room stop signal when `room_id` is the running room.
  bool request_room_stop(std::string_view room_id);

  void begin_group_run(std::string_view group_id);
  void end_group_run();
  std::optional<std::string> active_group_run() const;
  bool group_stop_requested() const;
  // Raises the group stop signal when `group_id` is the running group.
  bool request_group_stop(std::string_view group_id);

  // The stop signals the runs hand to their turns; a turn's copy keeps its signal alive.
  const std::shared_ptr<StopSignal>& room_stop_signal() const { return room_stop_; }
  const std::shared_ptr<StopSignal>& group_stop_signal() const { return group_stop_; }

  // Replaces a record under the same thread key.
  void register_thread(ThreadInfo info);
  void unregister_thread(std::string_view thread_key);
  std::optional<ThreadInfo> registered_thread(std::string_view thread_key) const;

 private:
  // The id of the room or group whose run goes on.
  class Slot {
   public:
    void set(std::optional<std::string> value);
    std::optional<std::string> get() const;

   private:
    mutable qv::Mutex mu_;
    std::optional<std::string> id_ GUARDED_BY(mu_);
  };

  std::atomic<bool> busy_{false};
  const std::shared_ptr<StopSignal> room_stop_ = std::make_shared<StopSignal>();
  const std::shared_ptr<StopSignal> group_stop_ = std::make_shared<StopSignal>();
  Slot room_;
  Slot group_;
  mutable qv::Mutex threads_mu_;
  std::map<std::string, ThreadInfo, std::less<>> threads_ GUARDED_BY(threads_mu_);
};

}  // namespace qv::rooms
