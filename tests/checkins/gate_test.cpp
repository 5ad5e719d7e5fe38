// The check-in gate as a table of decisions on a given clock, and the local day of a time.
#include <gtest/gtest.h>

#include <ctime>

#include "app/checkins/gate.h"
#include "tests/support/temp_dir.h"

namespace qv::checkins {
namespace {

// A fixed moment on a whole second. The gap cases subtract minutes from it and the zone test adds
// 42'123 ms to it, so no result depends on when the test runs.
constexpr std::int64_t kNow = 1'797'325'200'000;  // 2026-12-15 09:00 UTC
constexpr std::int64_t kMinute = 60'000;

// The limits, the gap and the quiet hours come from the defaults of settings::Policy, so a changed
// default there changes the expected results in the table below.
settings::Policy on() {
  settings::Policy p;
  p.enabled = true;
  p.companion_id = "ada";
  return p;  // 2 a day, 180 minutes apart, quiet 22:00 to 08:00
}

// The gate names the first reason that applies. Cases where two apply fix the order: quiet hours
// before busy, busy before idle, idle before the daily limit, and the limit before the gap.
TEST(CheckinGate, DecidesInTheOrderOfItsTests) {
  const auto none = std::optional<GateReason>{};
  settings::Policy off = on();
  off.enabled = false;
  settings::Policy nobody = on();
  nobody.companion_id = "";
  settings::Policy day_quiet = on();
  // 480 to 1320 is 08:00 to 22:00, a start below its end, so the window lies inside one day. The
  // default window wraps past midnight. In both, the start minute is quiet and the end minute is
  // open.
  day_quiet.quiet_start = 480;
  day_quiet.quiet_end = 1320;
  settings::Policy never_quiet = on();
  // Both ends sit on 600, the very minute its case asks about, so an inclusive start without a
  // rule for equal ends would wrongly answer QuietHours.
  never_quiet.quiet_start = never_quiet.quiet_end = 600;
  settings::Policy zero = on();
  zero.max_per_day = 0;

  const GateInput calm{};
  const GateInput in_call{.in_call = true};
  const GateInput busy{.system_busy = true};
  const GateInput held{.island_held = true};
  // Ten whole minutes without input still count as present; the gate closes from the eleventh.
  const GateInput ten_idle{.idle_minutes = 10};
  const GateInput eleven_idle{.idle_minutes = 11};

  const CheckinSignalStats fresh{};
  // 600 minutes is well past the 180 minute gap, so in the cases built on this time the count of
  // the day decides, not TooSoon.
  const CheckinSignalStats long_ago{.last_shown_at = kNow - 600 * kMinute, .shown_today = 1};
  const CheckinSignalStats two_today{.last_shown_at = kNow - 600 * kMinute, .shown_today = 2};
  // Two dismissals in a row lower the allowance from two a day to one, so a single batch shown
  // today already reaches it. An allowance of zero stays zero and is not raised to one.
  const CheckinSignalStats dismissed_twice{
      .last_shown_at = kNow - 600 * kMinute, .shown_today = 1, .dismissed_in_a_row = 2};
  const CheckinSignalStats dismissed_once{
      .last_shown_at = kNow - 600 * kMinute, .shown_today = 1, .dismissed_in_a_row = 1};
  // The gap is met at exactly 180 minutes: 179 gives TooSoon, 180 opens.
  const CheckinSignalStats just_under_gap{.last_shown_at = kNow - 179 * kMinute, .shown_today = 1};
  const CheckinSignalStats gap_exactly{.last_shown_at = kNow - 180 * kMinute, .shown_today = 1};

  struct Case {
    const char* name;
    settings::Policy policy;
    GateInput input;
    CheckinSignalStats stats;
    // Given separately from kNow: 600 means 10:00 although kNow is 09:00 UTC. The gate takes the
    // local minute as an argument and the table needs no time zone.
    std::uint32_t minute;
    std::optional<GateReason> expected;
  };
  const Case cases[] = {
      {"disabled", off, calm, fresh, 600, GateReason::Disabled},
      {"no companion", nobody, calm, fresh, 600, GateReason::Disabled},
      {"23:00 across midnight", on(), calm, fresh, 23 * 60, GateReason::QuietHours},
      {"07:59 across midnight", on(), calm, fresh, 7 * 60 + 59, GateReason::QuietHours},
      {"22:00 starts the quiet", on(), calm, fresh, 22 * 60, GateReason::QuietHours},
      {"08:00 opens", on(), calm, fresh, 8 * 60, none},
      {"21:59 before the quiet", on(), calm, fresh, 21 * 60 + 59, none},
      {"day window 08:00", day_quiet, calm, fresh, 8 * 60, GateReason::QuietHours},
      {"day window 21:59", day_quiet, calm, fresh, 21 * 60 + 59, GateReason::QuietHours},
      {"day window 22:00", day_quiet, calm, fresh, 22 * 60, none},
      {"equal ends: never quiet", never_quiet, calm, fresh, 600, none},
      {"quiet before busy", on(), busy, fresh, 23 * 60, GateReason::QuietHours},
      {"in a call", on(), in_call, fresh, 600, GateReason::Busy},
      {"system busy", on(), busy, fresh, 600, GateReason::Busy},
      {"island held", on(), held, fresh, 600, GateReason::Busy},
      {"busy before idle", on(), GateInput{.idle_minutes = 30, .system_busy = true}, fresh, 600, GateReason::Busy},
      {"ten idle minutes", on(), ten_idle, fresh, 600, none},
      {"eleven idle minutes", on(), eleven_idle, fresh, 600, GateReason::Idle},
      {"idle before the limit", on(), eleven_idle, two_today, 600, GateReason::Idle},
      {"third batch of the day", on(), calm, two_today, 600, GateReason::DailyLimit},
      {"second batch of the day", on(), calm, long_ago, 600, none},
      {"two dismissed in a row: one a day", on(), calm, dismissed_twice, 600, GateReason::DailyLimit},
      {"one dismissed: still two", on(), calm, dismissed_once, 600, none},
      {"zero a day", zero, calm, fresh, 600, GateReason::DailyLimit},
      {"zero a day after dismissals", zero, calm, CheckinSignalStats{.dismissed_in_a_row = 3}, 600,
       GateReason::DailyLimit},
      {"2 h 59 min after the last", on(), calm, just_under_gap, 600, GateReason::TooSoon},
      {"3 h after the last", on(), calm, gap_exactly, 600, none},
      {"limit before gap", on(), calm, CheckinSignalStats{.last_shown_at = kNow - kMinute, .shown_today = 2}, 600,
       GateReason::DailyLimit},
  };
  for (const Case& c : cases) {
    const auto got = checkin_gate(c.policy, c.input, c.stats, kNow, c.minute);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << (got ? gate_reason_name(*got) : "open");
  }
}

TEST(CheckinGate, LocalDayFollowsTheTimeZone) {
  struct Case {
    const char* zone;
    std::uint32_t minute;
    std::int64_t day_start;
  };
  const Case cases[] = {
      {"UTC", 9 * 60, 1'797'292'800'000},                        // 2026-12-15 00:00 UTC
      {"America/Sao_Paulo", 6 * 60, 1'797'303'600'000},          // 06:00 at UTC-3, midnight at 03:00 UTC
      {"Asia/Tokyo", 18 * 60, 1'797'260'400'000},                // 18:00 at UTC+9, midnight at 15:00 UTC the day before
  };
  for (const Case& c : cases) {
    // Setting TZ is not enough: the C library keeps its zone until tzset reads the variable again.
    // The call after the loop does the same once the last override has gone.
    test::ScopedEnv tz("TZ", c.zone);
    ::tzset();
    // The extra 42 s must not move the minute of the day, and the extra 123 ms shows how the start
    // of the day is worked out.
    const LocalDayClock clock = local_day_clock(kNow + 42'123);
    EXPECT_EQ(clock.now_ms, kNow + 42'123) << c.zone;
    EXPECT_EQ(clock.minute_of_day, c.minute) << c.zone;
    // In UTC the time of day is 32'442 whole seconds. Taking that from kNow + 42'123 gives
    // 1'797'292'800'123, so the milliseconds stay in the result.
    EXPECT_EQ(clock.day_start_ms, c.day_start + 123) << c.zone;  // whole seconds only
  }
  ::tzset();
}

}  // namespace
}  // namespace qv::checkins
