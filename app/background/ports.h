#pragma once
// What the background tasks take from the areas above them, one small interface per
// service. The higher module implements each and manages it; the background module points
// its slots at them once every module is installed (`Modules::need`).
//
// Thread safety: every method may be called from several threads at once (runner threads,
// the blocking pool of a command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/background/tasks.h"
#include "app/companions/rooms.h"
#include "app/core/result.h"

namespace qv::background {

struct CheckBackLook;

// A run the autonomy limit holds, as the oversight report lists it.
struct HeldRunSeen {
  std::string kind;
  std::string label;
  std::int64_t at = 0;
};

// Where the oversight report reads; a source that fails counts as empty.
class OversightSource {
 public:
  virtual ~OversightSource() = default;
  virtual Result<std::vector<companions::Room>> rooms() const = 0;
  virtual Result<std::vector<companions::RoomMessage>> room_messages(const std::string& room_id) const = 0;
  virtual Result<std::vector<companions::CompanionGroup>> groups() const = 0;
  virtual Result<std::vector<companions::GroupMessage>> group_messages(const std::string& group_id,
                                                                       std::size_t limit) const = 0;
  virtual Result<std::vector<std::string>> companion_ids() const = 0;
  // A companion's newest tasks, at most 50.
  virtual Result<std::vector<BackgroundTask>> companion_tasks(const std::string& companion_id) const = 0;
  virtual std::vector<HeldRunSeen> held_runs() const = 0;
};

// The check-back a look belongs to, as the runner sees it.
struct CheckBackWatch {
  std::string id;
  std::string companion_id;
  std::string state;
};

// What the runner reads and writes of the check-backs: a look's verdict is recorded with its
// check-back, and a task's end wakes the check-backs waiting on it.
class CheckBackLooks {
 public:
  virtual ~CheckBackLooks() = default;
  virtual Result<std::optional<CheckBackWatch>> load(std::string_view id) const = 0;
  // Cancels the check-back and announces the change.
  virtual void cancel(const CheckBackWatch& watch, std::int64_t now_ms) const = 0;
  virtual void finish(const CheckBackWatch& watch, const CheckBackLook& look, std::int64_t now_ms) const = 0;
  // A task delivered into its conversation ended.
  virtual void task_ended(const BackgroundTask& final_copy) const = 0;
};

}  // namespace qv::background
