#pragma once
// The queue of trigger events (`routine_events`) and the poll triggers: the one way rows
// enter the queue, the poll step of every scheduler pass, and the comparison of a poll's
// answer with what the trigger has already seen.
//
// Thread safety: every function works on the connection it is given; webhook handlers and
// the scheduler queue events at the same time on their own connections.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/routines/ports.h"

namespace qv::routines {

inline constexpr std::int64_t kEventsPerRoutine = 20;
inline constexpr std::size_t kSeenKeysMax = 500;

// Drops the routine's oldest event first when it already has 20.
Result<void> enqueue_routine_event(Db& db, std::string_view routine_id, std::string_view payload,
                                   std::string_view source, std::int64_t attempts, std::int64_t due_at,
                                   std::int64_t now_ms);

// The list of items in a connector's answer (an array, or the first array member found).
std::vector<OrderedJson> poll_result_items(const OrderedJson& answer);
// The item's own id, or 20 hex digits of the SHA-256 of its compact JSON.
std::string poll_item_key(const OrderedJson& item);

struct PollOutcome {
  std::vector<OrderedJson> new_items;
  std::vector<std::string> seen;  // at most 500
};
// Before the trigger has learned, nothing is new: the first poll only learns what exists.
PollOutcome run_poll_trigger(const OrderedJson& answer, const std::vector<std::string>& seen, bool learned);

// Minutes between polls: "everyMinutes" when it is 1, 5, 15 or 60, else 15.
std::int64_t poll_cadence_ms(const OrderedJson& config);

struct PollServices {
  // The connected apps' reads. Null: no connected app can be read here, so no operation of
  // it can be found.
  std::shared_ptr<const ConnectorReads> reads;
  const LogSink* log = &app_log();
};

// Polls every due trigger of an enabled routine, one after another; never fails.
void routine_poll_step(const PollServices& services, Db& db, std::int64_t now_ms);

}  // namespace qv::routines
