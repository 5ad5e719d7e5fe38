/*
 * Keeps the check-in notes, and how each shown batch was received, in checkins.db. A note enters
 * as pending through `insert_checkin`, becomes shown with its batch in `show_batch` and leaves the
 * screen by a change of status; a snooze also moves its due time. `checkin_signals` holds one row
 * per companion and batch time, tied to the notes by `shown_at`, and `checkin_signal_stats` reads
 * it. Functions that take a `Db` work on the caller's connection and return errors, while
 * `raise_checkin` and `forget_companion_checkins` open their own and log them.
 */
#include "app/checkins/store.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/core/code_points.h"
#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/memory/chat_store.h"
#include "app/memory/memory.h"

namespace qv::checkins {
namespace {

// The closed list of sources. The names are stored in rows and compared with the muted list, so
// renaming one cuts it off from what is already saved. The array size has to match the count: a
// larger one would add an empty string as a valid source.
constexpr std::array<std::string_view, 9> kSources = {
    "reply_ready", "task_finished", "task_failed",     "routine_result",       "agent_stopped",
    "follow_up",   "goal_paused",   "check_back_done", "check_back_needs_you"};

// The two UNIQUE rules carry logic: one lets `insert_checkin` ignore an event it has seen, the
// other keeps a batch to one signal row. IF NOT EXISTS leaves an existing table as it is, so a
// column added here does not reach databases already created.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS checkins (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  companion_id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  source_id TEXT NOT NULL,\n"
    "  title TEXT NOT NULL,\n"
    "  conversation_id TEXT NOT NULL,\n"
    "  status TEXT NOT NULL DEFAULT 'pending',\n"
    "  due_at INTEGER NOT NULL,\n"
    "  shown_at INTEGER,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  UNIQUE(source, source_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS checkin_signals (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  companion_id TEXT NOT NULL,\n"
    "  shown_at INTEGER NOT NULL,\n"
    "  outcome TEXT,\n"
    "  UNIQUE(companion_id, shown_at)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS checkins_due ON checkins(companion_id,status,due_at);";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One line of a reply made ready for the title test: markers in front and emphasis gone.
std::string cleaned_line(std::string_view line) {
  // For example, "## **Build** is `done`" becomes "Build is done".
  std::size_t i = 0;
  while (i < line.size() && (line[i] == '#' || line[i] == '>' || line[i] == '-' || line[i] == '*' || line[i] == ' '))
    ++i;
  std::string out;
  out.reserve(line.size() - i);
  for (char c : line.substr(i))
    if (c != '*' && c != '`' && c != '_') out.push_back(c);
  return trim(out);
}

// The text before the first sentence end at byte 24 or later, or the whole line.
std::string first_sentence(const std::string& line) {
  // The late start keeps a short opening together with what follows: "Done. The report is ready
  // for you. See it" is cut at the second full stop, byte 33, and gives "Done. The report is ready
  // for you".
  for (std::size_t i = 24; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '.' && c != '!' && c != '?' && c != ':') continue;
    // The mark must end the line or have a space after it, so the point in "2.5" ends nothing. The
    // size test comes first because `i + 1` would otherwise lie past the end.
    if (i + 1 == line.size() || is_unicode_space(code_point_at(line, i + 1).value))
      return trim(std::string_view(line).substr(0, i));
  }
  return trim(line);
}

}  // namespace

std::span<const std::string_view> checkin_sources() { return kSources; }

bool is_checkin_source(std::string_view source) {
  return std::find(kSources.begin(), kSources.end(), source) != kSources.end();
}

std::filesystem::path checkins_db_path() { return app_data_dir() / "checkins.db"; }

// Write-ahead logging lets one connection read while another writes, which matters because
// commands and finishing turns each open their own.
CheckinsStore::CheckinsStore()
    : file_(checkins_db_path, DbOptions{.wal = true, .full_sync = true, .no_follow = true, .uri = true},
              [](Db& db) { return db.exec(kSchema); }) {}

// An unknown source is an error, while a refusal by the rules is a plain false. False also comes
// back when the source and id are already stored, whatever that note's status, so a dismissed note
// does not return.
Result<bool> insert_checkin(Db& db, const settings::Policy& policy, const CheckinRequest& request,
                            std::int64_t created_at) {
  if (!is_checkin_source(request.source)) return fail(fmt::format("Unknown check-in source: {}", request.source));
  if (request.is_private || !policy.enabled || request.companion_id != policy.companion_id) return false;
  if (std::find(policy.muted.begin(), policy.muted.end(), request.source) != policy.muted.end()) return false;
  // Collapsing comes first, so a title of nothing but whitespace counts as empty. The word test
  // sees the whole title in lower case, before `cut_chars` shortens it for the row.
  const std::string title = memory::collapse_whitespace(request.title);
  if (title.empty() || memory::contains_secret_words(to_lower(title))) return false;
  auto st = db.cached(
      "INSERT OR IGNORE INTO checkins(companion_id,source,source_id,title,conversation_id,due_at,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)");
  if (!st) return std::move(st).error();
  (*st)->bind_all(request.companion_id, request.source, request.source_id, cut_chars(title, kTitleMaxChars),
                  request.conversation_id, request.due_at, created_at);
  if (auto ran = (*st)->run(); !ran) return std::move(ran).error();
  // OR IGNORE makes a duplicate succeed without a row, so the change count tells the two cases
  // apart.
  return db.changes() > 0;
}

// Finds the first line worth showing: outside a code fence, not a table row and at least 12
// characters long once cleaned. "## Done" leaves four characters, so the search goes on to the
// next line.
std::string checkin_text_from_reply(const std::optional<std::string>& reply, std::string_view fallback) {
  if (!reply) return std::string(fallback);
  std::string_view rest = *reply;
  bool in_fence = false;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    // `rest` moves on before the line is examined, so each `continue` below makes progress and the
    // loop ends.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = trim(raw);
    if (starts_with(line, "```")) {
      // Opening and closing fences look alike, hence the toggle. A fence that is never closed
      // hides the rest of the reply, and the fallback is used.
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || starts_with(line, "|")) continue;
    const std::string cleaned = cleaned_line(line);
    if (utf8_length(cleaned) < 12) continue;
    std::string sentence = first_sentence(cleaned);
    // A sentence with a secret word ends the search; later lines of the same reply are not tried.
    if (memory::contains_secret_words(to_lower(sentence))) return std::string(fallback);
    return sentence;
  }
  return std::string(fallback);
}

// Both queries name the same two parameters, so one bind serves either. A negative `now` matches
// no row, and the id settles the order of notes due at the same time.
Result<std::vector<Checkin>> list_checkins(Db& db, std::string_view companion_id, std::int64_t now, CheckinList which) {
  const std::string_view sql =
      which == CheckinList::due
          ? "SELECT id,source,title,conversation_id,status FROM checkins WHERE companion_id=?1 AND ?2>=0 AND "
            "status IN ('pending','snoozed') AND due_at<=?2 ORDER BY due_at,id"
          : "SELECT id,source,title,conversation_id,status FROM checkins WHERE companion_id=?1 AND ?2>=0 AND "
            "status='shown' ORDER BY due_at,id";
  auto st = db.cached(sql);
  if (!st) return std::move(st).error();
  (*st)->bind_all(companion_id, now);
  std::vector<Checkin> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({(*st)->int64(0), (*st)->text(1), (*st)->text(2), (*st)->text(3), (*st)->text(4)});
  }
  return out;
}

// The `status='shown'` condition lets a note be answered once: a second click finds no row and
// gets none. The returned `shown_at` is the key the batch marks need. Without a `due_at`, COALESCE
// keeps the old time; a snooze passes a new one.
Result<std::optional<std::int64_t>> move_shown_checkin(Db& db, std::string_view companion_id, std::int64_t id,
                                                       std::string_view status, std::optional<std::int64_t> due_at) {
  auto st = db.cached(
      "UPDATE checkins SET status=?3, due_at=COALESCE(?4,due_at) WHERE id=?1 AND companion_id=?2 AND "
      "status='shown' RETURNING shown_at");
  if (!st) return std::move(st).error();
  (*st)->bind_all(id, companion_id, status, due_at);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::int64_t>{};
  std::optional<std::int64_t> shown_at = (*st)->opt_int64(0);
  // RETURNING yields its row before the statement has finished, so one more step runs it to its
  // end. The value is read first because that step replaces the row.
  if (auto done = (*st)->step(); !done) return std::move(done).error();
  // A note on show always has its batch time; one without it still moved.
  return std::optional<std::int64_t>(shown_at.value_or(0));
}

// `shown_today` and `last_shown_at` count batches, not notes. The aggregate returns a row even for
// a companion without signals, with a count of 0 and a NULL maximum, which leaves `last_shown_at`
// empty.
Result<CheckinSignalStats> checkin_signal_stats(Db& db, std::string_view companion_id, std::int64_t day_start_ms) {
  CheckinSignalStats stats;
  {
    auto st = db.cached(
        "SELECT COUNT(CASE WHEN shown_at>=?2 THEN 1 END), MAX(shown_at) FROM checkin_signals WHERE companion_id=?1");
    if (!st) return std::move(st).error();
    (*st)->bind_all(companion_id, day_start_ms);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (*row) {
      stats.shown_today = static_cast<std::uint32_t>((*st)->int64(0));
      stats.last_shown_at = (*st)->opt_int64(1);
    }
  }
  auto st = db.cached(
      "SELECT outcome FROM checkin_signals WHERE companion_id=?1 AND outcome IS NOT NULL ORDER BY shown_at DESC");
  if (!st) return std::move(st).error();
  (*st)->bind(1, companion_id);
  // Counts from the newest batch back to the first other outcome: dismissed, dismissed, opened,
  // dismissed gives 2. Batches without an answer are left out by the query, so they neither extend
  // nor break the row.
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (!*row || (*st)->text(0) != "dismissed") break;
    ++stats.dismissed_in_a_row;
  }
  return stats;
}

Result<std::optional<std::int64_t>> newest_shown_batch(Db& db, std::string_view companion_id) {
  auto st = db.cached("SELECT MAX(shown_at) FROM checkins WHERE companion_id=?1 AND status='shown'");
  if (!st) return std::move(st).error();
  (*st)->bind(1, companion_id);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::int64_t>{};
  // MAX over no rows is NULL, so none means that no note is on show.
  return (*st)->opt_int64(0);
}

// The signal, the notes and the pruning share one transaction, so a signal is never committed
// without its notes. Notes that join a batch on show pass the same `batch_at`; OR IGNORE then
// keeps the existing signal and its outcome.
Result<void> show_batch(Db& db, std::string_view companion_id, std::int64_t batch_at,
                        std::span<const std::int64_t> ids) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::move(tx).error();
  if (auto r = db.run("INSERT OR IGNORE INTO checkin_signals(companion_id,shown_at) VALUES (?1,?2)", companion_id,
                      batch_at);
      !r)
    return r;
  for (std::int64_t id : ids)
    if (auto r = db.run("UPDATE checkins SET status='shown', shown_at=?2 WHERE id=?1", id, batch_at); !r) return r;
  // Runs after the insert, so the new batch counts among the `kSignalsKept` newest that stay. This
  // also bounds the run of dismissals the stats can report.
  if (auto r = db.run("DELETE FROM checkin_signals WHERE companion_id=?1 AND id NOT IN (SELECT id FROM "
                      "checkin_signals WHERE companion_id=?1 ORDER BY shown_at DESC LIMIT ?2)",
                      companion_id, kSignalsKept);
      !r)
    return r;
  return tx->commit();
}

// Opening wins over dismissing in either order: this update overwrites a dismissal, while
// `mark_batch_dismissed` touches only a batch without an outcome.
Result<void> mark_batch_opened(Db& db, std::string_view companion_id, std::int64_t shown_at) {
  return db.run("UPDATE checkin_signals SET outcome='opened' WHERE companion_id=?1 AND shown_at=?2", companion_id,
                shown_at);
}

Result<void> mark_batch_dismissed(Db& db, std::string_view companion_id, std::int64_t shown_at) {
  return db.run(
      "UPDATE checkin_signals SET outcome='dismissed' WHERE companion_id=?1 AND shown_at=?2 AND outcome IS NULL",
      companion_id, shown_at);
}

// Looks the note up by id in any status, so it still answers after `move_shown_checkin` has taken
// the note off show.
Result<std::optional<std::string>> checkin_conversation(Db& db, std::int64_t id) {
  auto st = db.cached("SELECT conversation_id FROM checkins WHERE id=?1");
  if (!st) return std::move(st).error();
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>((*st)->text(0));
}

// Age counts from `due_at`, not from creation, so a snooze that sets a later due time also puts
// off the expiry. A note expires at exactly `kExpiryMs` past its due time.
Result<void> expire_stale_checkins(Db& db, std::int64_t now) {
  return db.run(
      "UPDATE checkins SET status='expired' WHERE status IN ('pending','shown','snoozed') AND due_at+?1<=?2",
      kExpiryMs, now);
}

// Touches only notes still open; those already answered keep their status.
Result<void> expire_conversation(Db& db, std::string_view companion_id, std::string_view conversation_id) {
  return db.run(
      "UPDATE checkins SET status='expired' WHERE companion_id=?1 AND conversation_id=?2 AND status IN "
      "('pending','shown','snoozed')",
      companion_id, conversation_id);
}

// The rows stay in the table, so the UNIQUE rule goes on refusing the same events later.
Result<void> dismiss_source(Db& db, std::string_view companion_id, std::string_view source) {
  return db.run(
      "UPDATE checkins SET status='dismissed' WHERE companion_id=?1 AND source=?2 AND status IN "
      "('pending','shown','snoozed')",
      companion_id, source);
}

// The signals go as well, otherwise old dismissals would still count if the id were used again.
Result<void> delete_companion_checkins(Db& db, std::string_view companion_id) {
  if (auto gone = db.run("DELETE FROM checkins WHERE companion_id=?1", companion_id); !gone) return gone;
  return db.run("DELETE FROM checkin_signals WHERE companion_id=?1", companion_id);
}

void forget_companion_checkins(const CheckinsStore& store, std::string_view companion_id) {
  auto db = store.open();
  Result<void> done = db ? delete_companion_checkins(*db, companion_id) : Result<void>(db.error());
  if (!done) log_line("check-in unavailable: {}", done.error().message);
}

// `source` is only the label in the log line; the rules go by `request.source`. "raised=false"
// stands for a refusal and for a duplicate alike, while a failed open or insert is logged as
// unavailable.
void raise_checkin(const CheckinsStore& store, const settings::Policy& policy, const CheckinRequest& request,
                   std::int64_t created_at, std::string_view source) {
  auto db = store.open();
  if (!db) {
    log_line("check-in unavailable: {}", db.error().message);
    return;
  }
  auto raised = insert_checkin(*db, policy, request, created_at);
  if (!raised) {
    log_line("check-in unavailable: {}", raised.error().message);
    return;
  }
  log_line("check-in: {} raised={}", source, *raised ? "true" : "false");
}

}  // namespace qv::checkins
