#include "app/skills/store.h"

#include <optional>

#include <fmt/format.h>

#include "app/connectors/connectors_db.h"
#include "app/skills/skill_guard.h"

namespace qv::skills {

namespace {

constexpr std::size_t kTurnSkills = 64;
constexpr std::size_t kTurnSkillBytes = 2097152;

bool limits_hold(const Skill& s) {
  if (s.files.size() > kSkillFiles) return false;
  std::size_t total = s.content.size();
  for (const auto& [path, text] : s.files) {
    if (!is_valid_skill_resource_path(path) || path == "SKILL.md" || text.size() > kSkillFileBytes) return false;
    total += text.size();
  }
  return total <= kSkillBundleBytes;
}

bool assigned(const Skill& s, std::string_view companion_id) {
  for (const auto& id : s.companion_ids)
    if (id == companion_id) return true;
  return false;
}

// The sentence for another skill that shares a companion with `skill` and that a reference to
// one of them would find too: "@skill:" finds a companion's skills by name or ID, and the
// learning pass by name. None when there is no such skill.
Result<std::optional<std::string>> name_taken(Db& db, const Skill& skill) {
  auto cached = db.cached("SELECT document FROM skills WHERE id<>?1");
  if (!cached) return fail("Could not read skills.");
  Statement& st = **cached;
  st.bind_all(skill.id);
  while (true) {
    auto row = st.step();
    if (!row) return fail("Could not read skills.");
    if (!*row) return std::optional<std::string>();
    auto other = skill_from_document(st.text(0));
    if (!other) continue;
    const bool same_name = other->name == skill.name || other->name == skill.id;
    if (!same_name && other->id != skill.name) continue;
    bool shared = false;
    for (const auto& companion : skill.companion_ids) shared = shared || assigned(*other, companion);
    if (!shared) continue;
    if (same_name)
      return std::optional<std::string>(fmt::format(
          "This companion already has a skill named {}. Rename or remove that one first.", other->name));
    return std::optional<std::string>(
        fmt::format("This companion already has a skill whose ID is {}. Choose another name.", skill.name));
  }
}

Result<void> skills_table(Db& db) {
  if (!db.exec("CREATE TABLE IF NOT EXISTS skills (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, document TEXT NOT NULL);"))
    return fail("Could not open the local skill library.");
  return ok();
}

}  // namespace

SkillLibrary::SkillLibrary()
    : db_(connectors::connectors_db_path, kWalOnly, [this](Db& db) { return setup(db); }) {}

Result<void> SkillLibrary::setup(Db& db) {
  if (auto r = connectors::connectors_schema(db); !r) return r;
  if (auto r = skills_table(db); !r) return r;
  if (auto r = learning_tables(db); !r) return r;
  return reads_table(db);
}

Result<Db> skills_schema() {
  auto db = connectors::open_connectors_db();
  if (!db) return db;
  if (auto r = skills_table(*db); !r) return std::move(r).error();
  return db;
}

Result<std::vector<Skill>> read_skill_documents(Db& db) {
  auto cached = db.cached("SELECT id, document FROM skills ORDER BY id");
  if (!cached) return fail("Could not read skills.");
  Statement& st = **cached;
  std::vector<Skill> out;
  while (true) {
    auto row = st.step();
    if (!row) return fail("Could not read skills.");
    if (!*row) break;
    // All or nothing: a list without the unreadable skill would read as if it had gone.
    auto skill = skill_from_document(st.text(1));
    if (!skill) return fail("A saved skill is unreadable. Nothing was reset.");
    out.push_back(std::move(*skill));
  }
  return out;
}

Result<std::vector<Skill>> load_skill_catalog(SkillLibrary& library) {
  return library.use([](Db& db) { return read_skill_documents(db); });
}

Result<Skill> save_skill(Db& db, Skill skill) {
  const std::uint64_t r = skill.revision;
  if (r > kMaxRevisionBeforeSave) return fail("Invalid skill revision.");
  skill.revision = r + 1;
  const std::string document = dump_json(skill_to_json(skill));
  auto st = r != 0 ? db.prepare("UPDATE skills SET revision=?2,document=?3 WHERE id=?1 AND revision=?4")
                   : db.prepare("INSERT OR IGNORE INTO skills VALUES (?1,?2,?3)");
  if (!st) return fail("Could not save the skill.");
  if (r != 0)
    st->bind_all(skill.id, skill.revision, document, r);
  else
    st->bind_all(skill.id, std::uint64_t{1}, document);
  if (!st->run()) return fail("Could not save the skill.");
  if (db.changes() != 1) return fail(std::string(kSkillChanged));
  return skill;
}

Result<Skill> validate_and_save_skill(Db& db, Skill skill) {
  auto md = parse_skill_md(skill.content);
  if (!md) return std::move(md).error();
  if (!limits_hold(skill)) return fail(std::string(kLimitsSentence));
  if (auto unsafe = guard_skill_bundle(skill.content, skill.files)) return fail(*unsafe);
  if (skill.id.empty()) skill.id = new_skill_id();
  if (!is_skill_id(skill.id)) return fail("Invalid skill identifier.");
  skill.name = md->name;
  skill.description = md->description;
  // The name test and the save are one step, so two saves cannot both take a name.
  std::optional<Transaction> tx;
  if (!db.in_transaction()) {
    auto begun = Transaction::begin(db);
    if (!begun) return fail("Could not save the skill.");
    tx.emplace(std::move(*begun));
  }
  ASSIGN_OR_RETURN(const auto taken, name_taken(db, skill));
  if (taken) return fail(*taken);
  auto saved = save_skill(db, std::move(skill));
  if (saved && tx && !tx->commit()) return fail("Could not save the skill.");
  return saved;
}

Result<bool> remove_skill_for_companion(Db& db, const Skill& skill, std::string_view companion_id) {
  bool only_this = true;
  for (const auto& id : skill.companion_ids) only_this = only_this && id == companion_id;
  if (only_this) {
    auto st = db.prepare("DELETE FROM skills WHERE id=?1 AND revision=?2");
    if (!st) return fail("Could not remove the skill.");
    st->bind_all(skill.id, skill.revision);
    if (!st->run()) return fail("Could not remove the skill.");
    if (db.changes() != 1) return fail("This skill changed or was removed. List the skills again.");
    return true;
  }
  Skill kept = skill;
  std::erase(kept.companion_ids, std::string(companion_id));
  auto saved = save_skill(db, std::move(kept));
  if (!saved) return std::move(saved).error();
  return false;
}

CompanionSkills skills_for_companion(SkillLibrary& library, std::string_view companion_id) {
  CompanionSkills out;
  auto catalog = load_skill_catalog(library);
  if (!catalog) return out;
  std::size_t bytes = 0;
  for (auto& skill : *catalog) {
    if (!skill.enabled || !assigned(skill, companion_id)) continue;
    const std::size_t size = skill_bytes(skill);
    if (out.skills.size() >= kTurnSkills || bytes + size > kTurnSkillBytes) {
      ++out.left_out;
      continue;
    }
    bytes += size;
    out.skills.push_back(std::move(skill));
  }
  return out;
}

std::vector<Skill> companion_skill_list(SkillLibrary& library, std::string_view companion_id) {
  std::vector<Skill> out;
  auto catalog = load_skill_catalog(library);
  if (!catalog) return out;
  for (auto& skill : *catalog)
    if (skill.enabled && assigned(skill, companion_id)) out.push_back(std::move(skill));
  return out;
}

// ---- learning store ----

Result<void> SkillLibrary::learning_tables(Db& db) {
  if (!db.exec(
          "CREATE TABLE IF NOT EXISTS skill_signals (id INTEGER PRIMARY KEY, companion_id TEXT NOT NULL, "
          "conversation_id TEXT NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL, status TEXT NOT NULL DEFAULT "
          "'pending', attempts INTEGER NOT NULL DEFAULT 0, skill_id TEXT, created_at INTEGER NOT NULL, updated_at "
          "INTEGER NOT NULL, UNIQUE(companion_id, text));"
          "CREATE INDEX IF NOT EXISTS skill_signals_pending ON skill_signals(companion_id, status, id);"
          "CREATE TABLE IF NOT EXISTS skill_runs (id INTEGER PRIMARY KEY, companion_id TEXT NOT NULL, "
          "conversation_id TEXT NOT NULL, trigger_kind TEXT NOT NULL, status TEXT NOT NULL, summary TEXT NOT NULL "
          "DEFAULT '', fingerprint TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT '', input_tokens INTEGER "
          "NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, cost_usd REAL NOT NULL DEFAULT 0, "
          "created_at INTEGER NOT NULL);"
          "CREATE TABLE IF NOT EXISTS skill_proposals (id INTEGER PRIMARY KEY, companion_id TEXT NOT NULL, name TEXT "
          "NOT NULL,description TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL,state TEXT NOT "
          "NULL DEFAULT 'pending', UNIQUE(companion_id, name));"))
    return fail("Could not open the skill learning store.");
  for (auto [column, definition] :
       {std::pair{"fingerprint", "TEXT NOT NULL DEFAULT ''"}, {"outcome", "TEXT NOT NULL DEFAULT ''"},
        {"input_tokens", "INTEGER NOT NULL DEFAULT 0"}, {"output_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"cost_usd", "REAL NOT NULL DEFAULT 0"}})
    if (!db.ensure_column("skill_runs", column, definition)) return fail("Could not update the skill learning store.");
  return ok();
}

Result<Db> open_skill_learning_store() {
  auto db = skills_schema();
  if (!db) return db;
  if (auto r = SkillLibrary::learning_tables(*db); !r) return std::move(r).error();
  return db;
}

OrderedJson proposal_json(const SkillProposal& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["companionId"] = p.companion_id;
  o["name"] = p.name;
  o["description"] = p.description;
  o["content"] = p.content;
  o["createdAt"] = p.created_at;
  return o;
}

Result<bool> insert_skill_proposal(Db& db, const Skill& skill, std::uint64_t now_ms) {
  auto st = db.prepare(
      "INSERT INTO skill_proposals(companion_id,name,description,content,created_at,state) VALUES "
      "(?1,?2,?3,?4,?5,'pending') ON CONFLICT(companion_id,name) DO UPDATE SET description=excluded.description, "
      "content=excluded.content, created_at=excluded.created_at WHERE skill_proposals.state='pending'");
  if (!st) return std::move(st).error();
  const std::string companion = skill.companion_ids.empty() ? std::string() : skill.companion_ids.front();
  st->bind_all(companion, skill.name, skill.description, skill.content, now_ms);
  if (auto r = st->run(); !r) return std::move(r).error();
  return db.changes() == 1;
}

Result<std::vector<SkillProposal>> pending_skill_proposals(Db& db) {
  auto st = db.prepare(
      "SELECT id,companion_id,name,description,content,created_at FROM skill_proposals WHERE state='pending' ORDER "
      "BY created_at DESC LIMIT 100");
  if (!st) return std::move(st).error();
  std::vector<SkillProposal> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({st->int64(0), st->text(1), st->text(2), st->text(3), st->text(4), st->int64(5)});
  }
  return out;
}

Result<void> SkillLibrary::reads_table(Db& db) {
  if (!db.exec(
          "CREATE TABLE IF NOT EXISTS skill_reads (id INTEGER PRIMARY KEY, skill_id TEXT NOT NULL, companion_id TEXT "
          "NOT NULL, conversation_id TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS skill_reads_skill ON skill_reads(companion_id, skill_id, created_at);"))
    return fail("Could not open the skill usage ledger.");
  return ok();
}

Result<Db> skill_reads_schema() {
  auto db = skills_schema();
  if (!db) return db;
  if (auto r = SkillLibrary::reads_table(*db); !r) return std::move(r).error();
  return db;
}

Result<void> record_skill_read(SkillLibrary& library, std::string_view skill_id, std::string_view companion_id,
                               std::string_view conversation_id, std::uint64_t now_ms) {
  return library.use_reads([&](Db& db) -> Result<void> {
    auto st = db.cached(
        "INSERT INTO skill_reads(skill_id, companion_id, conversation_id, created_at) VALUES (?1, ?2, ?3, ?4)");
    if (!st || !(*st)->bind_all(skill_id, companion_id, conversation_id, now_ms).run())
      return fail("Could not record the skill read.");
    return ok();
  });
}

}  // namespace qv::skills
