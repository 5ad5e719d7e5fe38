/*
 * Lists memory entries across companions and changes one entry's state, with optional new wording.
 * A change has its input validated first, is then checked against the preference limits and
 * written inside a single store call, and the pending entries are counted afterwards in a second
 * one. Refusals come back as errors carrying a readable sentence.
 */
#include "app/memory/fact_review.h"

#include "app/core/utf8.h"
#include "app/memory/fact_store.h"
#include "app/memory/memory.h"
#include "app/memory/text.h"

namespace qv::memory {
Result<OrderedJson> review_fact_list(ChatStore& store) {
  return store.use([](Db& db) -> Result<OrderedJson> {
    // Pending entries come first, so the row limit cuts them last; states other than pending and
    // active share the final group.
    auto st = db.prepare(
        "SELECT id, companion_id, text, kind, state, updated_at FROM memory_facts ORDER BY CASE state WHEN 'pending' "
        "THEN 0 WHEN 'active' THEN 1 ELSE 2 END, updated_at DESC LIMIT 5000");
    if (!st) return st.error();
    OrderedJson list = OrderedJson::array();
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      OrderedJson e = OrderedJson::object();
      e["id"] = st->int64(0);
      e["companionId"] = st->text(1);
      e["text"] = st->text(2);
      e["kind"] = st->text(3);
      e["state"] = st->text(4);
      e["updatedAt"] = st->int64(5);
      list.push_back(std::move(e));
    }
    return list;
  });
}

Result<std::uint64_t> review_fact_set(ChatStore& store, std::int64_t id, std::string_view state,
                                      const std::optional<std::string>& text, std::int64_t now_ms) {
  if (state != "active" && state != "forgotten") return fail("Choose keep or forget.");
  std::optional<std::string> replacement;
  if (text) {
    std::string collapsed = text::collapse_whitespace(*text);
    // Blank text counts as no replacement, so the stored wording stays.
    if (!collapsed.empty()) {
      if (utf8_length(collapsed) > 600) return fail("Write one sentence of at most 600 characters.");
      if (contains_secret_words(to_lower(collapsed))) return fail("Secrets and credentials are never saved.");
      replacement = std::move(collapsed);
    }
  }
  auto changed = store.use([&](Db& db) -> Result<void> {
    if (state == "active") {
      auto st = db.prepare("SELECT companion_id,kind,text FROM memory_facts WHERE id=?1");
      if (!st) return st.error();
      st->bind_all(id);
      auto row = st->step();
      if (!row) return row.error();
      // Only a preference being kept is measured against the limits. An id without a row passes
      // through here and is caught by the change count below.
      if (*row && st->text(1) == "preference") {
        // Both values are copied out before reset(), after which the row's columns can no longer
        // be read.
        const std::string companion = st->text(0);
        const std::string wording = replacement.value_or(st->text(2));
        st->reset();
        // The result has two layers: an error means the check itself failed, while a value inside
        // means it ran and refused the entry.
        auto refused = check_preference_limits(db, companion, wording, id);
        if (!refused) return refused.error();
        if (*refused) return fail(std::move(**refused));
      }
    }
    Result<void> updated = replacement
                               ? db.run("UPDATE memory_facts SET state=?2, text=?3, updated_at=?4 WHERE id=?1", id,
                                        state, *replacement, now_ms)
                               : db.run("UPDATE memory_facts SET state=?2, updated_at=?3 WHERE id=?1", id, state, now_ms);
    if (!updated) {
      if (is_unique_violation(updated.error())) return fail("That wording is already saved for this companion.");
      return updated;
    }
    if (db.changes() == 0) return fail("That entry no longer exists.");
    return ok();
  });
  if (!changed) return changed.error();
  // The change is already stored, so a failed count gives 0 instead of an error; 0 therefore does
  // not prove that nothing is pending.
  return store.use([](Db& db) -> Result<std::uint64_t> {
    auto st = db.prepare("SELECT COUNT(*) FROM memory_facts WHERE state='pending'");
    if (!st) return std::uint64_t{0};
    auto row = st->step();
    if (!row || !*row || st->int64(0) < 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(st->int64(0));
  })
      .value_or(0);
}

}  // namespace qv::memory
