#include "app/program/repairs.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/companions/groups.h"

namespace qv::program {

void interrupt_cut_off_exchanges() {
  auto db = companions::open_companions_db();
  if (!db) return;
  (void)db->run("UPDATE exchanges SET status='interrupted' WHERE status='running'");
}

void interrupt_cut_off_group_runs(const Clock& clock) {
  auto db = companions::open_companions_db();
  if (!db) return;
  auto tx = Transaction::begin(*db, Transaction::Mode::Deferred);
  if (!tx) return;

  std::vector<std::pair<std::string, std::string>> runs;
  if (auto st = db->prepare("SELECT id,group_id FROM companion_group_runs WHERE status='running'")) {
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      runs.emplace_back(st->text(0), st->text(1));
    }
  }

  for (const auto& [run_id, group_id] : runs) {
    (void)db->run("UPDATE companion_group_runs SET status='interrupted',updated_at=?2 WHERE id=?1", run_id,
                  static_cast<std::int64_t>(clock.now_ms()));
    (void)db->run(
        "INSERT OR IGNORE INTO companion_group_messages (id, group_id, run_id, step, speaker_kind, speaker_id, "
        "speaker_name, to_kind, to_id, reply_to, kind, status, text, evidence, unblock, created_at) "
        "VALUES (?1, ?2, ?3, 0, 'system', NULL, 'Quonvelli', 'group', NULL, NULL, 'system', 'done', ?4, NULL, NULL, ?5)",
        fmt::format("restart-{}", run_id), group_id, run_id, companions::kGroupRestartNotice,
        static_cast<std::int64_t>(clock.now_ms()));
  }
  // A failed commit rolls back inside `commit`.
  (void)tx->commit();
}

}  // namespace qv::program
