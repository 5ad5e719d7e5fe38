#include "app/rooms/run_state.h"

#include <atomic>
#include <memory>
#include <map>
#include <mutex>

namespace qv::rooms {

namespace {

std::atomic<bool> g_busy{false};
StopSignal& g_room_stop_signal() {
  static StopSignal signal;
  return signal;
}
StopSignal& g_group_stop_signal() {
  static StopSignal signal;
  return signal;
}

struct Slot {
  std::mutex mutex;
  std::optional<std::string> id;

  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    id = std::move(value);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return id;
  }
};

Slot& room_slot() {
  static Slot slot;
  return slot;
}
Slot& group_slot() {
  static Slot slot;
  return slot;
}

struct ThreadTable {
  std::mutex mutex;
  std::map<std::string, ThreadInfo, std::less<>> entries;
};
ThreadTable& thread_table() {
  static ThreadTable table;
  return table;
}

}  // namespace

void RoomGroupGate::release() {
  if (!held_) return;
  held_ = false;
  g_busy.store(false);
}

std::optional<RoomGroupGate> acquire_room_group_gate() {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return std::nullopt;
  RoomGroupGate gate;
  gate.held_ = true;
  return gate;
}

void begin_room_run(std::string_view room_id) {
  g_room_stop_signal().reset();
  room_slot().set(std::string(room_id));
}
void end_room_run() { room_slot().set(std::nullopt); }
std::optional<std::string> active_room_run() { return room_slot().get(); }
bool room_stop_requested() { return g_room_stop_signal().requested(); }
bool request_room_stop(std::string_view room_id) {
  auto active = active_room_run();
  if (!active || *active != room_id) return false;
  g_room_stop_signal().request();
  return true;
}

void begin_group_run(std::string_view group_id) {
  g_group_stop_signal().reset();
  group_slot().set(std::string(group_id));
}
void end_group_run() { group_slot().set(std::nullopt); }
std::optional<std::string> active_group_run() { return group_slot().get(); }
bool group_stop_requested() { return g_group_stop_signal().requested(); }
bool request_group_stop(std::string_view group_id) {
  auto active = active_group_run();
  if (!active || *active != group_id) return false;
  g_group_stop_signal().request();
  return true;
}
std::shared_ptr<StopSignal> room_stop_signal() {
  return std::shared_ptr<StopSignal>(std::shared_ptr<void>(), &g_room_stop_signal());
}
std::shared_ptr<StopSignal> group_stop_signal() {
  return std::shared_ptr<StopSignal>(std::shared_ptr<void>(), &g_group_stop_signal());
}
void request_any_group_stop() { g_group_stop_signal().request(); }

void register_thread_info(ThreadInfo info) {
  auto& table = thread_table();
  std::lock_guard lock(table.mutex);
  const std::string key = info.thread_key;
  table.entries.insert_or_assign(key, std::move(info));
}
void unregister_thread_info(std::string_view thread_key) {
  auto& table = thread_table();
  std::lock_guard lock(table.mutex);
  if (auto it = table.entries.find(thread_key); it != table.entries.end()) table.entries.erase(it);
}
std::optional<ThreadInfo> registered_thread_info(std::string_view thread_key) {
  auto& table = thread_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(thread_key);
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::rooms
