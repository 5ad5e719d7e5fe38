#pragma once
// `checkins.db`: the notes the check-in companion brings to the person through the island,
// and one signal row per batch shown with the person's reaction to it. Every raiser goes
// through `insert_checkin`, which silently drops what must not be shown.
//
// Thread safety: any thread may open the store; each caller keeps its own connection. The
// schema runs once per file and `CheckinsStore` under the store's lock; WAL and the 5-second
// busy timeout let raisers and the island's commands write at the same time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"
#include "app/settings/records.h"

namespace qv::checkins {

// The closed list of sources, in order.
std::span<const std::string_view> checkin_sources();
bool is_checkin_source(std::string_view source);

inline constexpr std::string_view kReplyReady = "reply_ready";
inline constexpr std::string_view kTaskFinished = "task_finished";
inline constexpr std::string_view kTaskFailed = "task_failed";
inline constexpr std::string_view kRoutineResult = "routine_result";
inline constexpr std::string_view kCheckBackDone = "check_back_done";
inline constexpr std::string_view kCheckBackNeedsYou = "check_back_needs_you";

inline constexpr std::size_t kTitleMaxChars = 160;
inline constexpr std::int64_t kExpiryMs = 86'400'000;
inline constexpr std::int64_t kSignalsKept = 50;

// What a raiser hands over; `due_at` is the current time.
struct CheckinRequest {
  std::string companion_id;
  std::string source;
  std::string source_id;
  std::string title;  // raw, before the insert rule
  std::string conversation_id;
  std::int64_t due_at = 0;
  bool is_private = false;
};

struct Checkin {
  std::int64_t id = 0;
  std::string source;
  std::string title;
  std::string conversation_id;
  std::string status;
  bool operator==(const Checkin&) const = default;
};

struct CheckinSignalStats {
  std::optional<std::int64_t> last_shown_at;
  std::uint32_t shown_today = 0;
  std::uint32_t dismissed_in_a_row = 0;
};

// The two fixed conditions of `list_checkins`; never outside text.
enum class CheckinList { due, shown };

std::filesystem::path checkins_db_path();

// The owner of `checkins.db` and the files it has set up. The program makes one at start
// and hands it to the island's commands and the raisers; a test or a second program makes
// its own, which sets its files up again.
class CheckinsStore {
 public:
  CheckinsStore();

  // A connection to `checkins.db` in the data folder (created first), WAL with full sync,
  // lent from the store's pool for as long as the caller holds it; the schema runs once per
  // file for this store, and a failed schema is tried again by the next open.
  Result<LentDb> open() const { return file_.lend(); }

 private:
  StoreFile file_;
};

// True when a row was added; false when the request was dropped or repeats an event.
// Fails only for a source outside the list ("Unknown check-in source: {}") or the store.
Result<bool> insert_checkin(Db& db, const settings::Policy& policy, const CheckinRequest& request,
                            std::int64_t created_at);

// `insert_checkin` on checkins.db for the callers that only note the outcome: whether the
// note of `source` was raised, or why the store was unavailable, goes to the log.
void raise_checkin(const CheckinsStore& store, const settings::Policy& policy, const CheckinRequest& request,
                   std::int64_t created_at, std::string_view source);

// The one-line title of a reply: its first sentence-like line outside code and tables, or
// the fallback.
std::string checkin_text_from_reply(const std::optional<std::string>& reply, std::string_view fallback);

// `now` is the current time for `due`, 0 for `shown`.
Result<std::vector<Checkin>> list_checkins(Db& db, std::string_view companion_id, std::int64_t now, CheckinList which);

// Moves a note on show to `status`; its batch's `shown_at`, or none when no such note is on
// show for that companion.
Result<std::optional<std::int64_t>> move_shown_checkin(Db& db, std::string_view companion_id, std::int64_t id,
                                                       std::string_view status, std::optional<std::int64_t> due_at);

Result<CheckinSignalStats> checkin_signal_stats(Db& db, std::string_view companion_id, std::int64_t day_start_ms);

// The batch time of the companion's notes on show, none when nothing is on show.
Result<std::optional<std::int64_t>> newest_shown_batch(Db& db, std::string_view companion_id);
// In one transaction: the batch's signal (kept when it exists), every note of `ids` shown
// with the batch time, and the companion's 50 newest signals kept.
Result<void> show_batch(Db& db, std::string_view companion_id, std::int64_t batch_at,
                        std::span<const std::int64_t> ids);
// The person's reaction to a batch: `opened` always wins; `dismissed` only over no reaction.
Result<void> mark_batch_opened(Db& db, std::string_view companion_id, std::int64_t shown_at);
Result<void> mark_batch_dismissed(Db& db, std::string_view companion_id, std::int64_t shown_at);
// The conversation a note leads to, none when the note does not exist.
Result<std::optional<std::string>> checkin_conversation(Db& db, std::int64_t id);

// Every pending, shown or snoozed note whose due time is 24 hours old, of every companion.
Result<void> expire_stale_checkins(Db& db, std::int64_t now);
// Every pending, shown or snoozed note of the companion about that conversation.
Result<void> expire_conversation(Db& db, std::string_view companion_id, std::string_view conversation_id);
// Every pending, shown or snoozed note of the companion from that source becomes dismissed.
Result<void> dismiss_source(Db& db, std::string_view companion_id, std::string_view source);
// The companion's notes and signals, when the companion is deleted.
Result<void> delete_companion_checkins(Db& db, std::string_view companion_id);
// The same on a connection of its own; a failure only reaches the log ("check-in unavailable: {}").
void forget_companion_checkins(const CheckinsStore& store, std::string_view companion_id);

}  // namespace qv::checkins
