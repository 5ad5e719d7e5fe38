/*
 * Lists and decides pending skill proposals, and lists and imports skills from the coding agents'
 * folders. Each command first checks the calling window's label and then passes on the first
 * failure as its result. The two that change the store emit "skills-changed" only after their
 * writes have succeeded.
 */
#include "app/skills/commands.h"

#include "app/ipc/events.h"
#include "app/skills/external.h"
#include "app/skills/store.h"

namespace qv::skills {

namespace {

bool settings_or_workspace(std::string_view window) { return window == "settings" || window == "workspace"; }

constexpr std::string_view kOnlyReview = "Only Settings or the Workspace can review skills.";
constexpr std::string_view kOnlyImport = "Only Settings or the Workspace can import skills.";

}  // namespace

Result<OrderedJson> skill_proposals(std::string_view window) {
  if (!settings_or_workspace(window)) return fail(std::string(kOnlyReview));
  auto db = open_skill_learning_store();
  if (!db) return std::move(db).error();
  auto pending = pending_skill_proposals(*db);
  if (!pending) return std::move(pending).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& p : *pending) out.push_back(proposal_json(p));
  return out;
}

Result<OrderedJson> skill_proposal_decide(std::string_view window, ipc::EventSink& events, std::int64_t id, bool accept,
                                          std::uint64_t now_ms) {
  if (!settings_or_workspace(window)) return fail(std::string(kOnlyReview));
  auto db = open_skill_learning_store();
  if (!db) return std::move(db).error();
  // Opened before the pending list is read, so the lookup, the saved skill and the proposal's new
  // state belong to one transaction. Each error return below leaves before the commit.
  auto tx = Transaction::begin(*db);
  if (!tx) return std::move(tx).error();
  auto pending = pending_skill_proposals(*db);
  if (!pending) return std::move(pending).error();
  // Points into `pending`, which must stay alive and unchanged until the skill's fields are
  // copied.
  const SkillProposal* proposal = nullptr;
  for (const auto& p : *pending)
    if (p.id == id) proposal = &p;
  if (proposal == nullptr) return fail("That proposal was already decided.");
  // Stays null when the proposal is declined; only the accept branch puts a name in it.
  OrderedJson answer;
  if (accept) {
    Skill skill;
    skill.name = proposal->name;
    skill.description = proposal->description;
    skill.content = proposal->content;
    skill.companion_ids = {proposal->companion_id};
    skill.created_by = "agent";
    skill.learned_at = now_ms;
    auto saved = validate_and_save_skill(*db, std::move(skill));
    if (!saved) return std::move(saved).error();
    answer = saved->name;
  }
  // The condition on 'pending' makes the update count rows: 1 when this call decides the proposal,
  // 0 when it is no longer pending. With 0 the function returns before the commit, so a skill
  // saved above is not committed either.
  auto st = db->prepare("UPDATE skill_proposals SET state=?2 WHERE id=?1 AND state='pending'");
  if (!st) return std::move(st).error();
  st->bind_all(id, accept ? "accepted" : "declined");
  if (auto r = st->run(); !r) return std::move(r).error();
  if (db->changes() != 1) return fail("That proposal was already decided.");
  if (auto r = tx->commit(); !r) return std::move(r).error();
  // Comes after the commit, so a window that reloads on the event finds the new state. A declined
  // proposal is announced too.
  events.emit_all("skills-changed", OrderedJson());
  return answer;
}

Result<OrderedJson> skill_external_list(std::string_view window) {
  if (!settings_or_workspace(window)) return fail(std::string(kOnlyImport));
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list_external_skills()) out.push_back(external_skill_json(s));
  return out;
}

Result<OrderedJson> skill_external_import(std::string_view window, ipc::EventSink& events, const std::string& path,
                                          const std::string& companion_id) {
  if (!settings_or_workspace(window)) return fail(std::string(kOnlyImport));
  // The folder is read and checked in full before the store is opened, so a bad skill folder fails
  // without any store work.
  auto skill = read_external_skill(path, companion_id);
  if (!skill) return std::move(skill).error();
  auto db = skills_schema();
  if (!db) return std::move(db).error();
  auto saved = validate_and_save_skill(*db, std::move(*skill));
  if (!saved) return std::move(saved).error();
  events.emit_all("skills-changed", OrderedJson());
  // Answers with the record the save returned, not the one read from the folder, which had no id
  // yet.
  return skill_to_json(*saved);
}

}  // namespace qv::skills
