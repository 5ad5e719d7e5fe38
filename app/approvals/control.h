#pragma once
// Control modes and the autonomy limit: the runs companions start on their own since the
// person last did something, and the commands of the settings page's Control section.
//
// Thread safety: the autonomy record has its own lock, held for one read or change and never
// together with the settings lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/approvals/ports.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::ipc {
class EventSink;
class CommandRegistry;
}  // namespace qv::ipc

namespace qv::settings {
class Shared;
}

namespace qv::approvals {

struct HeldRun {
  std::string kind;
  std::string label;  // at most 120 characters
  std::uint64_t at = 0;
};

class Autonomy {
 public:
  explicit Autonomy(Clock clock = {});
  // Counts a run a companion starts on its own, or holds it and fails when `limit` (not 0)
  // is reached. Sends autonomy-changed.
  Result<void> claim(std::string_view kind, std::string_view label, std::uint32_t limit, ipc::EventSink* events);
  // Empties the count and the held runs; autonomy-changed only when something was there.
  void reset(ipc::EventSink* events);
  // {count, limit, since, held}.
  OrderedJson status(std::uint32_t limit) const;

 private:
  Clock clock_;
  mutable qv::Mutex mu_;
  std::uint32_t count_ GUARDED_BY(mu_) = 0;
  std::uint64_t since_ GUARDED_BY(mu_) = 0;
  std::deque<HeldRun> held_ GUARDED_BY(mu_);
};

// Blank: no quiet hours; else the window as the scheduler reads it (`qv::parse_quiet_hours`).
Result<void> parse_quiet_hours(std::string_view text);

// What the Control section reads beside the settings; wired by the program.
struct ControlState {
  Autonomy autonomy;
  // Null: no CLI is found, no update is known and none is checked for.
  std::shared_ptr<const ControlSurroundings> surroundings;
};

struct ControlChanges {
  std::optional<std::string> memory_learning;
  std::optional<std::string> skill_learning;
  std::optional<std::string> routine_quiet;
  std::optional<bool> update_check;
  std::optional<bool> check_backs;
  std::optional<std::uint32_t> autonomy_limit;
  std::optional<bool> autonomy_continue;
  std::optional<bool> room_router_cli;
  std::optional<bool> room_reflection;
};

OrderedJson control_modes_json(settings::Shared& shared, ControlState& control);
// Checks every change first, then stores them together; the first failing check decides.
Result<void> apply_control_modes(settings::Shared& shared, ControlState& control, ipc::EventSink& events,
                                 const ControlChanges& changes);

}  // namespace qv::approvals
