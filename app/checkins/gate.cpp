/*
 * Decides whether a batch of notes may be shown, from the policy, the state of the desktop and the
 * day's figures. The checks run in a fixed order and the first that fails gives the reason, so a
 * `DailyLimit` or `TooSoon` answer also means that quiet hours, busy and idle have passed; the
 * poll relies on that order.
 */
#include "app/checkins/gate.h"

#include <ctime>
#include <mutex>

#include "app/core/log.h"

namespace qv::checkins {

std::string_view gate_reason_name(GateReason reason) {
  switch (reason) {
    case GateReason::Disabled: return "Disabled";
    case GateReason::QuietHours: return "QuietHours";
    case GateReason::Busy: return "Busy";
    case GateReason::Idle: return "Idle";
    case GateReason::DailyLimit: return "DailyLimit";
    case GateReason::TooSoon: return "TooSoon";
  }
  return "Disabled";
}

std::optional<GateReason> checkin_gate(const settings::Policy& policy, const GateInput& input,
                                       const CheckinSignalStats& stats, std::int64_t now_ms,
                                       std::uint32_t minute_of_day) {
  if (!policy.enabled || policy.companion_id.empty()) return GateReason::Disabled;
  const std::uint32_t start = policy.quiet_start, end = policy.quiet_end, m = minute_of_day;
  if (start != end) {
    // Minutes since midnight, with the end left out. From 22:00 to 07:00 is 1320 to 420, so the
    // span wraps: 1410 (23:30) and 419 are quiet, 420 is not. Equal ends mean no quiet hours.
    const bool quiet = start < end ? (start <= m && m < end) : (m >= start || m < end);
    if (quiet) return GateReason::QuietHours;
  }
  if (input.in_call || input.system_busy || input.island_held) return GateReason::Busy;
  // Ten whole minutes still count as present; eleven do not.
  if (input.idle_minutes > 10) return GateReason::Idle;
  // Two dismissed batches in a row bring the day down to one batch.
  const std::uint32_t limit =
      stats.dismissed_in_a_row < 2 ? policy.max_per_day : (policy.max_per_day == 0 ? 0u : 1u);
  // With a maximum of 4, two dismissals make the limit 1. A maximum of 0 stays 0 and holds every
  // batch, as 0 shown already reaches it.
  if (stats.shown_today >= limit) return GateReason::DailyLimit;
  if (!stats.last_shown_at) return std::nullopt;
  // The product is taken in 64 bits. A gap of 90 minutes is 5,400,000 ms, and a batch exactly that
  // old no longer holds the next one back.
  if (now_ms - *stats.last_shown_at < static_cast<std::int64_t>(policy.min_gap_minutes) * 60'000)
    return GateReason::TooSoon;
  return std::nullopt;
}

LocalDayClock local_day_clock(std::int64_t now_ms) {
  const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
  std::tm local{};
  ::localtime_r(&secs, &local);
  LocalDayClock c;
  c.now_ms = now_ms;
  c.minute_of_day = static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
  c.day_start_ms = now_ms - (static_cast<std::int64_t>(c.minute_of_day) * 60 + local.tm_sec) * 1000;
  return c;
}

void GateLog::closed(GateReason reason) {
  qv::MutexLock lock(mu_);
  if (last_ == reason) return;
  log_line("check-in: waiting, gate closed ({})", gate_reason_name(reason));
  last_ = reason;
}

}  // namespace qv::checkins
