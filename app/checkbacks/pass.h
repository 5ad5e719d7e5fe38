#pragma once
// The check-back pass, run at the end of every routine scheduler pass: it ends the watches
// whose time is up (reporting each end before old rows are purged), reads the connected-app
// and subscription-limit sources of waiting event watches and wakes those whose event came,
// and starts a look for at most four due watches as queued background tasks. It never waits
// for a look; the look's result comes back through `finish_check_back_look`.
//
// Thread safety: passes may overlap on their own connections. Every claim is a guarded
// single statement (expiry by UPDATE ... RETURNING, the look claim by next_at<=now, wakes by
// next_at IS NULL), so no watch is ended twice or looked at twice.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/checkbacks/looks.h"
#include "app/checkbacks/ports.h"
#include "app/checkbacks/record.h"
#include "app/checkbacks/sources.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::checkbacks {

inline constexpr std::int64_t kEndedKeptMs = 2'592'000'000;
inline constexpr std::int64_t kLeastReadSpacingMs = 300'000;
inline constexpr std::int64_t kLooksPerPass = 4;
inline constexpr std::int64_t kClaimMs = 3'600'000;
inline constexpr std::size_t kWokeChars = 1'500;
inline constexpr std::size_t kStartErrorChars = 200;
inline constexpr std::string_view kLimitResetWoke = "The AI subscription limit reset.";
inline constexpr std::string_view kLookSystemNote =
    "\n\nThis is a check-back you set for yourself. The person is not here. Only look and report; end with the one "
    "protocol line the instruction asks for.";

struct PassServices {
  EndServices ends;
  // None: always on, a connected app's read refused by the source check, the subscription
  // windows read with `read_plan_windows`, the background task store asked whether a look
  // runs, and no look can start here.
  std::shared_ptr<const LookHost> host;
};

// The look's prompt; `woke` is the outside text that woke the watch, or empty.
std::string look_prompt(const CheckBack& watch, std::string_view woke, std::int64_t now_ms);

void check_back_pass(const PassServices& s, Db& db, std::int64_t now_ms);

}  // namespace qv::checkbacks
