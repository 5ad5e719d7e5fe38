/*
 * Adds, rewords and forgets rows of memory_facts through cached statements on the caller's locked
 * connection. Answers come in two layers: the outer Result carries database failures, while the
 * variant or optional inside carries a refusal sentence or the outcome. Adding or rewording a
 * preference first goes through check_preference_limits, so the check and the write must stay
 * under the same lock. Forgetting only changes a row's state, and the later writes skip such rows,
 * which is how a forgotten wording stays forgotten.
 */
#include "app/memory/fact_store.h"

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::memory {
// SQLite's own wording of a UNIQUE violation, which the store's error sentence carries.
bool is_unique_violation(const Error& e) { return e.message.find("UNIQUE constraint failed") != std::string::npos; }

// An empty optional means the text fits. The query uses IS NOT for the id because `except` may be
// absent: against NULL, `<>` would yield NULL and drop every row from the count, while IS NOT
// keeps them all.
Result<std::optional<std::string>> check_preference_limits(Db& db, std::string_view companion_id,
                                                           std::string_view text, std::optional<std::int64_t> except) {
  const std::size_t length = utf8_length(text);
  if (length > kPreferenceMaxChars)
    return std::optional<std::string>(fmt::format("A preference holds at most {} characters.", kPreferenceMaxChars));
  // The same wording and the entry being rechecked are not counted against themselves.
  auto st = db.cached(
      "SELECT text FROM memory_facts WHERE companion_id=?1 AND kind='preference' AND state='active' AND text<>?2 AND "
      "id IS NOT ?3");
  if (!st) return std::move(st).error();
  (*st)->bind_all(companion_id, text, except);
  std::size_t count = 0;
  // Starts from the new text, so the sum is the total as it would be after saving: 1,900
  // characters kept plus 150 new make 2,050, over the 2,000 allowed.
  std::size_t chars = length;
  while (true) {
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    ++count;
    chars += utf8_length((*st)->text(0));
  }
  // The comparisons differ because `count` holds only the other entries while `chars` includes the
  // new one: 30 others already refuse, but a total of exactly 2,000 characters fits.
  if (count >= kPreferenceMaxCount || chars > kPreferencesMaxChars)
    return std::optional<std::string>(fmt::format(
        "This companion already keeps {} preferences or as many as fit its prompt. Replace or forget one first.",
        kPreferenceMaxCount));
  return std::optional<std::string>();
}

// Inserts the entry or refreshes the row that has the same companion and wording. On such a
// conflict the row keeps its state, conversation and creation time, so adding a pending wording
// again as "active" does not activate it.
Result<std::variant<std::int64_t, std::string>> add_memory_fact(Db& db, const FactAdd& add) {
  using Answer = std::variant<std::int64_t, std::string>;
  if (add.kind == "preference") {
    auto refused = check_preference_limits(db, add.companion_id, add.text, std::nullopt);
    if (!refused) return std::move(refused).error();
    if (*refused) return Answer(std::move(**refused));
  }
  // Outside content may add a wording for review, but never turns an entry the person keeps
  // into the other kind.
  const std::string_view sql =
      add.outside
          ? "INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) VALUES "
            "(?1,?2,?3,?4,?5,?5,?6) ON CONFLICT(companion_id,text) DO UPDATE SET kind=CASE WHEN "
            "memory_facts.state='active' THEN memory_facts.kind ELSE excluded.kind END, updated_at=excluded.updated_at "
            "WHERE memory_facts.state<>'forgotten' RETURNING id"
          : "INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) VALUES "
            "(?1,?2,?3,?4,?5,?5,?6) ON CONFLICT(companion_id,text) DO UPDATE SET kind=excluded.kind, "
            "updated_at=excluded.updated_at WHERE memory_facts.state<>'forgotten' RETURNING id";
  auto st = db.cached(sql);
  if (!st) return std::move(st).error();
  (*st)->bind_all(add.companion_id, add.conversation_id, add.text, add.kind, add.now_ms, add.state);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  // RETURNING gives the id of an inserted and of an updated row alike. No row means the conflict's
  // WHERE held the update back, so the same wording is stored as forgotten.
  if (!*row) return Answer(std::string("Nothing was saved: the person asked to forget this before."));
  return Answer((*st)->int64(0));
}

Result<std::variant<bool, std::string>> replace_memory_fact(Db& db, std::string_view companion_id, std::int64_t id,
                                                            std::string_view text, std::int64_t now_ms) {
  using Answer = std::variant<bool, std::string>;
  // Kind and state are copied out in an inner scope, so the SELECT handle is gone before the next
  // statements run on the connection.
  std::optional<std::pair<std::string, std::string>> entry;
  {
    auto st = db.cached("SELECT kind,state FROM memory_facts WHERE id=?1 AND companion_id=?2");
    if (!st) return std::move(st).error();
    (*st)->bind_all(id, companion_id);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (*row) entry.emplace((*st)->text(0), (*st)->text(1));
  }
  // Only active preferences count towards the limits, so a fact or a pending entry skips the
  // check. Passing `id` leaves the old wording out: rewording 200 characters to 250 counts 250,
  // not 450.
  if (entry && entry->first == "preference" && entry->second == "active") {
    auto refused = check_preference_limits(db, companion_id, text, id);
    if (!refused) return std::move(refused).error();
    if (*refused) return Answer(std::move(**refused));
  }
  // An id that was not found also gets here; the UPDATE then matches nothing and the answer is
  // false.
  auto st = db.cached(
      "UPDATE memory_facts SET text=?3, updated_at=?4 WHERE id=?1 AND companion_id=?2 AND state<>'forgotten'");
  if (!st) return std::move(st).error();
  (*st)->bind_all(id, companion_id, text, now_ms);
  if (auto r = (*st)->run(); !r) {
    // Another row of this companion, even a forgotten one, already holds the wording. That is an
    // answer for the person, not a database failure.
    if (is_unique_violation(r.error())) return Answer(std::string("That wording is already saved. Forget this entry instead."));
    return std::move(r).error();
  }
  // The change count belongs to the connection's latest write, so read it before any other write
  // runs.
  return Answer(db.changes() > 0);
}

Result<std::optional<std::string>> forget_memory_fact(Db& db, std::string_view companion_id, std::int64_t id,
                                                      std::int64_t now_ms) {
  // The row is marked, not deleted, because add_memory_fact needs it to refuse the same wording
  // later. Forgetting twice matches nothing the second time and gives none.
  auto st = db.cached(
      "UPDATE memory_facts SET state='forgotten', updated_at=?3 WHERE id=?1 AND companion_id=?2 AND "
      "state<>'forgotten' RETURNING text");
  if (!st) return std::move(st).error();
  (*st)->bind_all(id, companion_id, now_ms);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  // Copied before stepping on, since the column is readable only while the statement stands on its
  // row.
  std::optional<std::string> text = (*st)->text(0);
  while (true) {  // finish the statement so the write commits
    auto more = (*st)->step();
    if (!more || !*more) break;
  }
  return text;
}

}  // namespace qv::memory
