/*
 * Brings the stored memories back in line with their origins after origins or subjects have
 * changed, and removes the expired ones. Memories that share project, organization and subject
 * form one version chain, and rechain_subject rebuilds such a chain from its sort order. Pruning
 * notes the affected chains first, because deleting and realigning erase the signs of drift, and
 * it rechains last, because the order depends on the realigned columns. An error returns at once
 * and nothing here rolls back the statements already run.
 */
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

// A memory has drifted when its copied origin columns differ from its newest origin's;
// a memory without origins always has.
constexpr std::string_view kDrift =
    "(source_at,harness_id,source,session_id,source_seq,source_turn_id) IS NOT\n"
    " (SELECT o.source_at,o.harness_id,o.source,o.session_id,o.source_seq,o.turn_id FROM shared_origins o\n"
    " WHERE o.memory_id=shared_memories.id ORDER BY o.source_at DESC,o.harness_id,o.source,o.source_seq DESC,o.turn_id "
    "LIMIT 1)";

// The time is selected twice because it fills both `source_at` and `updated_at`. The ORDER BY has
// to stay the same as in kDrift, or a memory just realigned would still count as drifted.
constexpr std::string_view kNewestOrigin =
    "(SELECT o.source_at,o.source_at,o.harness_id,o.session_id,o.source,o.source_seq,o.turn_id FROM shared_origins o "
    "WHERE o.memory_id=shared_memories.id ORDER BY o.source_at DESC,o.harness_id,o.source,o.source_seq DESC,o.turn_id "
    "LIMIT 1)";

using ChainKey = std::tuple<std::string, std::string, std::string>;

}  // namespace

// Numbers the chain from oldest to newest. Ids 7, 4 and 9 in that order get versions 1, 2 and 3,
// supersede nothing, 7 and 4, and only 9 stays active. A chain without memories writes nothing and
// succeeds.
Result<void> rechain_subject(Db& db, std::string_view project_id, std::string_view organization,
                             std::string_view subject, std::vector<std::pair<std::int64_t, bool>>* written) {
  // On the origin columns this is the exact reverse of the newest-origin order, so the memory that
  // wins a tie there comes last here and becomes the active one. Text and id settle what is still
  // equal.
  auto select = db.cached(
      "SELECT id FROM shared_memories WHERE project_id=?1 AND organization=?2 AND subject=?3 ORDER BY "
      "source_at,harness_id DESC,source DESC,source_seq,source_turn_id DESC,text COLLATE BINARY,id");
  if (!select) return std::move(select).error();
  (*select)->bind(1, project_id).bind(2, organization).bind(3, subject);
  // All ids are read before the first update, so the scan does not run over rows that are being
  // changed.
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = (*select)->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    ids.push_back((*select)->int64(0));
  }
  auto update = db.cached("UPDATE shared_memories SET version=?2,supersedes=?3,active=?4 WHERE id=?1");
  if (!update) return std::move(update).error();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    (*update)->reset();
    (*update)->bind(1, ids[i]).bind(2, static_cast<std::int64_t>(i + 1));
    if (i == 0) (*update)->bind(3, std::nullopt);
    else (*update)->bind(3, ids[i - 1]);
    const bool active = i + 1 == ids.size();
    (*update)->bind(4, std::int64_t{active ? 1 : 0});
    if (auto r = (*update)->run(); !r) return r;
    // Appended only after the row was written, and the caller's list is not cleared first.
    if (written) written->emplace_back(ids[i], active);
  }
  return ok();
}

Result<void> prune_shared_memories(Db& db) {
  std::vector<ChainKey> changed;
  {
    // Has to run before the delete and the update below. Memories without origins count as
    // drifted, so chains about to lose a member are noted as well.
    auto st = db.prepare(std::string("SELECT DISTINCT project_id,organization,subject FROM shared_memories WHERE ") +
                         std::string(kDrift));
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      changed.emplace_back(st->text(0), st->text(1), st->text(2));
    }
  }
  // Deleted before realigning, which would find no origin to copy from for these rows.
  if (auto r = db.exec(
          "DELETE FROM shared_memories WHERE NOT EXISTS(SELECT 1 FROM shared_origins o WHERE "
          "o.memory_id=shared_memories.id)");
      !r)
    return r;
  // A working memory's expiry moves with its source time; the others keep theirs.
  std::string realign =
      "UPDATE shared_memories SET expires_at=CASE WHEN category='working' THEN expires_at-source_at+(SELECT "
      "MAX(o.source_at) FROM shared_origins o WHERE o.memory_id=shared_memories.id) ELSE expires_at END,"
      "(source_at,updated_at,harness_id,session_id,source,source_seq,source_turn_id)=" +
      std::string(kNewestOrigin) + " WHERE " + std::string(kDrift);
  // The expressions see the old column values: a working memory with source time 400 and expiry
  // 1,000 whose newest origin is at 700 now expires at 1,300.
  if (auto r = db.exec(realign); !r) return r;
  for (const auto& [project, organization, subject] : changed) {
    if (auto r = rechain_subject(db, project, organization, subject); !r) return r;
  }
  return ok();
}

// The same steps as prune_shared_memories, limited to the given ids, and each rebuilt chain is
// reported to `renumbered` if that is set.
Result<void> prune_touched_memories(Db& db, const std::set<std::int64_t>& touched, const RenumberedChain& renumbered) {
  if (touched.empty()) return ok();
  std::set<ChainKey> changed;
  auto drifted = db.prepare(std::string("SELECT project_id,organization,subject FROM shared_memories WHERE id=?1 AND ") +
                            std::string(kDrift));
  auto remove = db.prepare(
      "DELETE FROM shared_memories WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM shared_origins o WHERE "
      "o.memory_id=shared_memories.id)");
  auto realign = db.prepare(
      "UPDATE shared_memories SET expires_at=CASE WHEN category='working' THEN expires_at-source_at+(SELECT "
      "MAX(o.source_at) FROM shared_origins o WHERE o.memory_id=shared_memories.id) ELSE expires_at END,"
      "(source_at,updated_at,harness_id,session_id,source,source_seq,source_turn_id)=" +
      std::string(kNewestOrigin) + " WHERE id=?1 AND " + std::string(kDrift));
  if (!drifted) return std::move(drifted).error();
  if (!remove) return std::move(remove).error();
  if (!realign) return std::move(realign).error();
  for (const std::int64_t id : touched) {
    drifted->reset();
    drifted->bind(1, id);
    auto row = drifted->step();
    if (!row) return std::move(row).error();
    // An id that no longer exists or has not drifted is left alone, and its chain is not rebuilt
    // on its account.
    if (!*row) continue;
    changed.emplace(drifted->text(0), drifted->text(1), drifted->text(2));
    // The key was copied into the set above, so the read can be ended before its row is deleted or
    // changed.
    drifted->reset();
    remove->reset();
    remove->bind(1, id);
    if (auto r = remove->run(); !r) return r;
    // Matches no row if the memory was just deleted.
    realign->reset();
    realign->bind(1, id);
    if (auto r = realign->run(); !r) return r;
  }
  std::vector<std::pair<std::int64_t, bool>> chain;
  for (const auto& [project, organization, subject] : changed) {
    // The list is reused, and rechain_subject only appends to it. If the last memory of a chain
    // was deleted, it stays empty and the callback still gets that chain.
    chain.clear();
    if (auto r = rechain_subject(db, project, organization, subject, renumbered ? &chain : nullptr); !r) return r;
    if (renumbered) renumbered(project, organization, chain);
  }
  return ok();
}

Result<void> purge_expired_shared_memories(Db& db, std::uint32_t retention_days, bool enabled,
                                           std::uint64_t now_ms) {
  if (!enabled) return ok();
  const auto now = static_cast<std::int64_t>(now_ms);
  // Widened before multiplying, since 50 days are already 4,320,000,000 ms, beyond 32 bits. With 0
  // days the cutoff is `now` itself.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(retention_days) * 86'400'000;
  // Retention counts from the later of indexing and last use, so using a memory extends its stay.
  // Its own expiry applies regardless of that.
  auto st = db.prepare(
      "DELETE FROM shared_memories WHERE MAX(indexed_at,used_at) <= ?1 OR (expires_at IS NOT NULL AND expires_at <= "
      "?2)");
  if (!st) return std::move(st).error();
  st->bind(1, cutoff).bind(2, now);
  return st->run();
}

Result<void> refresh_memory_subjects(Db& db) {
  struct Row {
    std::int64_t id;
    std::string project, organization, subject, text;
  };
  // Copied out first, so that the updates below do not change the table under an open scan.
  std::vector<Row> rows;
  {
    auto st = db.prepare(
        "SELECT id,project_id,organization,subject,text FROM shared_memories WHERE category!='context' AND subject "
        "NOT LIKE 'conversation:%'");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      rows.push_back({st->int64(0), st->text(1), st->text(2), st->text(3), st->text(4)});
    }
  }
  std::set<ChainKey> touched;
  auto update = db.prepare("UPDATE shared_memories SET subject=?2 WHERE id=?1");
  if (!update) return std::move(update).error();
  for (const auto& row : rows) {
    auto colon = row.subject.find(':');
    if (colon == std::string::npos) continue;
    std::string label = row.subject.substr(0, colon);
    // Only a subject that is still exactly what legacy_subject yields for this label and text is
    // replaced; any other is kept.
    if (row.subject != legacy_subject(label, row.text)) continue;
    std::string fresh = subject_for(label, row.text);
    if (fresh == row.subject) continue;
    update->reset();
    update->bind(1, row.id).bind(2, fresh);
    if (auto r = update->run(); !r) return r;
    // Both chains need rebuilding: the old one has lost a member and the new one has gained one.
    touched.emplace(row.project, row.organization, row.subject);
    touched.emplace(row.project, row.organization, fresh);
  }
  for (const auto& [project, organization, subject] : touched) {
    if (auto r = rechain_subject(db, project, organization, subject); !r) return r;
  }
  return ok();
}

}  // namespace qv::shared_memory
