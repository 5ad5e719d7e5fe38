#pragma once
// The pacing of check-ins: whether a new batch of due notes may be shown now (quiet hours,
// the person busy or away, the daily limit, the least gap between batches).
//
// Thread safety: `checkin_gate` and `local_day_clock` are pure; a `GateLog` keeps the last
// logged reason behind its own lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/checkins/store.h"
#include "app/core/mutex.h"
#include "app/settings/records.h"

namespace qv::checkins {

struct GateInput {
  std::uint32_t idle_minutes = 0;
  bool in_call = false;
  bool system_busy = false;
  bool island_held = false;
};

struct LocalDayClock {
  std::int64_t now_ms = 0;
  std::int64_t day_start_ms = 0;
  std::uint32_t minute_of_day = 0;
};

enum class GateReason { Disabled, QuietHours, Busy, Idle, DailyLimit, TooSoon };

std::string_view gate_reason_name(GateReason reason);

// The reason a batch is held back, or none when the gate is open.
std::optional<GateReason> checkin_gate(const settings::Policy& policy, const GateInput& input,
                                       const CheckinSignalStats& stats, std::int64_t now_ms,
                                       std::uint32_t minute_of_day);

// The local day of `now_ms` in the local time zone.
LocalDayClock local_day_clock(std::int64_t now_ms);

// The reason the gate last held notes back, so the log names each new reason once.
class GateLog {
 public:
  // Appends "check-in: waiting, gate closed ({})" only when the reason differs from the last
  // one logged.
  void closed(GateReason reason);

 private:
  qv::Mutex mu_;
  std::optional<GateReason> last_ GUARDED_BY(mu_);
};

}  // namespace qv::checkins
