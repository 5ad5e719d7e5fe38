#pragma once
// The skill library in connectors.db: table `skills` (one `Skill` document per row, written
// with optimistic revisions), the learning store's tables (`skill_signals`, `skill_runs`,
// `skill_proposals`) and the ledger of skill reads. What every turn does (reading the
// catalogue, capturing a lesson, checking for pending lessons, recording a skill read) goes
// through the `SkillLibrary`'s one long-lived connection; the rarer writes (the workshop,
// reviews, proposals, imports) open a connection of their own just before and close it after.
//
// Thread safety: a `SkillLibrary` serialises its uses under its lock; they wait on the disk,
// so a coroutine calls them from the blocking pool. Concurrent writers of one skill are told
// apart by the revision condition of the update and the delete, so the slower one gets a
// sentence.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/skill_review.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"
#include "app/core/mutex.h"
#include "app/skills/bundle.h"

namespace qv::skills {

inline constexpr std::string_view kSkillChanged = "This skill changed. Reopen it before saving. Nothing was overwritten.";
inline constexpr std::string_view kLimitsSentence =
    "Use at most 64 supporting text files, 64 KB per file and 512 KB per skill. Paths must stay inside the skill.";

// connectors.db in the data folder on one connection, opened on first use (with the
// `connections` and `skills` tables) and kept open; the learning tables and the read ledger
// are created on the connection's first use of them, as the openers below create them. The
// program owns one as managed state; tests build their own.
class SkillLibrary {
 public:
  SkillLibrary();

  // `fn(Db&)` with the `skills` table in place (see `StoreFile::use`); `fn` must not use the
  // library again.
  template <class F>
  std::invoke_result_t<F&, Db&> use(F&& fn) {
    return db_.use(fn);
  }
  // The learning tables and the read ledger are made with the `skills` table, once per file.
  template <class F>
  std::invoke_result_t<F&, Db&> use_learning(F&& fn) {
    return db_.use(fn);
  }
  template <class F>
  std::invoke_result_t<F&, Db&> use_reads(F&& fn) {
    return db_.use(fn);
  }

  static Result<void> learning_tables(Db& db);
  static Result<void> reads_table(Db& db);

  // The skill reviews running now, one per companion at most.
  companions::SkillReviewsRunning reviews;
  // When each companion's last background review started, for the gap between two.
  qv::Mutex recent_mu;
  std::map<std::string, std::uint64_t, std::less<>> recent_review_starts GUARDED_BY(recent_mu);

 private:
  Result<void> setup(Db& db);

  StoreFile db_;
};

// A connection of its own to connectors.db with the `skills` table.
Result<Db> skills_schema();
// Every readable skill ordered by id. A row whose document cannot be read is logged and
// left out, so one bad row does not take every companion's skills away.
Result<std::vector<Skill>> read_skill_documents(Db& db);
Result<std::vector<Skill>> load_skill_catalog(SkillLibrary& library);

// Saves against the record's revision; gives the record with the revision one higher.
Result<Skill> save_skill(Db& db, Skill skill);
// Checks the bundle (front matter, limits, paths, guard, id), mirrors name and description
// from the front matter, then saves.
Result<Skill> validate_and_save_skill(Db& db, Skill skill);
// True when the row was deleted; false when the skill only lost this companion.
Result<bool> remove_skill_for_companion(Db& db, const Skill& skill, std::string_view companion_id);

// The companion's turn list: enabled skills assigned to it, at most 64 and 2 MiB, and the
// number of matching skills left out. A catalogue that cannot be read gives none.
struct CompanionSkills {
  std::vector<Skill> skills;
  std::size_t left_out = 0;
};
CompanionSkills skills_for_companion(SkillLibrary& library, std::string_view companion_id);
// Every enabled skill assigned to the companion, with no budget.
std::vector<Skill> companion_skill_list(SkillLibrary& library, std::string_view companion_id);

// ---- learning store ----

// A connection of its own with the learning tables.
Result<Db> open_skill_learning_store();

struct SkillProposal {
  std::int64_t id = 0;
  std::string companion_id;
  std::string name;
  std::string description;
  std::string content;
  std::int64_t created_at = 0;
};
OrderedJson proposal_json(const SkillProposal& proposal);

// True when a pending row was inserted or refreshed; false when the name was already
// decided for that companion and the row was kept as it was.
Result<bool> insert_skill_proposal(Db& db, const Skill& skill, std::uint64_t now_ms);
// The 100 newest pending proposals.
Result<std::vector<SkillProposal>> pending_skill_proposals(Db& db);

// A connection of its own with the read ledger.
Result<Db> skill_reads_schema();
Result<void> record_skill_read(SkillLibrary& library, std::string_view skill_id, std::string_view companion_id,
                               std::string_view conversation_id, std::uint64_t now_ms);

}  // namespace qv::skills
