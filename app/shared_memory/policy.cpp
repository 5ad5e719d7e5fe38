/*
 * Turns a proposed consent policy into a stored one. A candidate copy of the preferences is
 * edited, checked against the stored policy, then written with its side effects and next revision
 * in one transaction; the in-memory copy is replaced after the commit, so a failure on the way
 * leaves it as it was. Validation also rewrites the candidate (canonical paths, sorted lists), so
 * it has to run before the project grants are compared to decide what captured data is dropped.
 * The smaller path that fills in transcript folders saves the document and an audit row but keeps
 * the revision.
 */
#include "app/shared_memory/policy.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/status.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

// A revision stays below 2^53, where a double still holds each whole number exactly.
// switch_all_harnesses refuses an expected revision of 2^53 - 1, so the highest it can store is
// 9007199254740991.
constexpr std::uint64_t kRevisionLimit = std::uint64_t{1} << 53;
constexpr std::size_t kMaxHarnesses = 32;
constexpr std::size_t kMaxProjects = 128;
constexpr std::size_t kMaxRoots = 32;

// The seven switches of a grant, in order.
std::array<bool, 7> switches(const HarnessPermission& h) {
  // consent_widened compares two of these arrays by position, and set_switches has to cover the
  // same fields: a switch left out here could be turned on without counting as wider consent.
  return {h.enabled, h.read_sessions, h.import_history, h.extract_memories, h.contribute, h.query, h.share};
}

void set_switches(HarnessPermission& h, bool on) {
  h.enabled = h.read_sessions = h.import_history = h.extract_memories = h.contribute = h.query = h.share = on;
}

// Sorting comes first because std::unique drops only neighbouring duplicates. The sorted order
// also lets project_grants compare two harness lists as plain vectors.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

using ProjectKey = std::tuple<std::string, std::string, std::string, std::vector<std::string>>;

// Decides whether captured data survives a save. It is a set, so reordering projects changes
// nothing, while a new id, root, organization or harness list does. share_with is left out, so
// changing it alone does not reset the captured data.
std::set<ProjectKey> project_grants(const Preferences& p) {
  std::set<ProjectKey> out;
  for (const auto& project : p.projects) out.emplace(project.id, project.root, project.organization, project.harness_ids);
  return out;
}

void apply_switch(Preferences& candidate, const Preferences& stored, bool enabled) {
  if (enabled) {
    candidate.enabled = candidate.discovery = candidate.extraction = true;
    // These two come on only when the program goes from off to on. A person who turned one off
    // while enabled keeps that choice when the switch is applied again.
    if (!stored.enabled) candidate.conversation_facts = candidate.transcript_context = true;
    candidate.sharing = candidate.injection = candidate.background_sync = true;
    candidate.paused = false;
    candidate.auto_projects = candidate.all_harnesses = true;
    for (const auto& id : switchable_harness_ids()) {
      grant_all(candidate.harnesses, id);
      auto folders = existing_transcript_folders(id);
      // Standard folders replace the roots the grant had; with none on disk the earlier roots
      // stay.
      if (!folders.empty()) candidate.harnesses[id].roots = std::move(folders);
    }
    return;
  }
  // Switching off keeps roots, projects, the retention period and the conversation_facts and
  // transcript_context choices, so they are still there when it is switched on again.
  candidate.enabled = candidate.discovery = candidate.extraction = false;
  candidate.sharing = candidate.injection = candidate.background_sync = false;
  candidate.all_harnesses = candidate.paused = false;
  for (auto& [id, grant] : candidate.harnesses) set_switches(grant, false);
}

// The new policy, its side effects and its revision, in one transaction.
Result<void> persist(Db& db, const Preferences& candidate, const Preferences& stored, std::uint64_t revision,
                     std::uint64_t now_ms) {
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return store_error();
  RETURN_IF_ERROR(write_policy_document(db, candidate));
  auto run = [&db](std::string_view sql) -> Result<void> {
    if (!db.exec(sql)) return store_error();
    return ok();
  };
  if (!candidate.semantic_model) RETURN_IF_ERROR(run("DELETE FROM shared_vectors"));
  if (project_grants(candidate) != project_grants(stored)) {
    // Turns go before checkpoints: this query finds them through the checkpoint rows that the next
    // statement removes. Checkpoints marked deleted stay, and so do turns that have no other
    // checkpoint.
    RETURN_IF_ERROR(
        run("DELETE FROM shared_turns WHERE EXISTS(SELECT 1 FROM shared_checkpoints c WHERE "
            "c.harness_id=shared_turns.harness_id AND c.source=shared_turns.source AND c.deleted=0)"));
    RETURN_IF_ERROR(run("DELETE FROM shared_checkpoints WHERE deleted=0"));
  }
  // Resets the stored position of sources outside the live capture: an empty revision for
  // undeleted checkpoints and -1 for turns. Sources beginning with "live:" keep theirs. It writes
  // constants, so running it twice when both options come on gives the same rows.
  auto reread = [&]() -> Result<void> {
    RETURN_IF_ERROR(run("UPDATE shared_checkpoints SET revision='' WHERE deleted=0 AND source NOT LIKE 'live:%'"));
    return run("UPDATE shared_turns SET source_seq=-1 WHERE source NOT LIKE 'live:%'");
  };
  if (candidate.conversation_facts && !stored.conversation_facts) RETURN_IF_ERROR(reread());
  if (candidate.transcript_context && !stored.transcript_context) RETURN_IF_ERROR(reread());
  if (!purge_expired_shared_memories(db, candidate.retention_days, candidate.enabled, now_ms)) return store_error();
  RETURN_IF_ERROR(shared_audit_log(db, "", "policy", "saved", "Explicit local consent saved.", now_ms));
  {
    auto st = db.prepare(
        "INSERT INTO shared_meta(key,value) VALUES('policy_revision',?1) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value");
    if (!st) return store_error();
    st->bind(1, std::to_string(revision));
    if (!st->run()) return store_error();
  }
  if (!tx->commit()) return store_error();
  return ok();
}

}  // namespace

Result<std::string> write_shared_memory_settings(const Preferences& p) {
  const OrderedJson o = preferences_json(p);
  try {
    // The strict handler throws on text that is not UTF-8; the catch turns that into an error
    // instead of storing replacement characters.
    return o.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception&) {
    return fail(std::string(kEncodeError));
  }
}

Result<void> write_policy_document(Db& db, const Preferences& preferences) {
  ASSIGN_OR_RETURN(auto document, write_shared_memory_settings(preferences));
  auto st = db.prepare(
      "INSERT INTO shared_policy(id,document) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET document=excluded.document");
  if (!st) return store_error();
  st->bind(1, document);
  if (!st->run()) return store_error();
  return ok();
}

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

Result<std::string> canonical_authorized_dir(std::string_view folder) {
  const fs::path given{std::string(folder)};
  // Checked first because fs::canonical would resolve a relative path against the current
  // directory.
  if (!given.is_absolute()) return fail("Choose an absolute existing directory.");
  std::error_code ec;
  // Resolves symbolic links and "..", so two spellings of one folder become the same text, which
  // the duplicate checks in validate_preferences rely on. A path that does not exist ends here
  // with an error.
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return fail("An authorized directory is unavailable.");
  if (!fs::is_directory(canonical, ec)) return fail("Choose an existing directory, not a file.");
  std::string text = canonical.string();
  if (!is_valid_utf8(text)) return fail("The selected path is not valid Unicode.");
  return text;
}

// Turning the program on counts as wider whatever else changed, and a candidate that is off never
// does. Between two enabled policies a switch going from false to true decides; lifting a pause
// counts too.
bool consent_widened(const Preferences& candidate, const Preferences& stored) {
  if (!candidate.enabled) return false;
  if (!stored.enabled) return true;
  const std::pair<bool, bool> turned_on[] = {{candidate.extraction, stored.extraction},
                                             {candidate.conversation_facts, stored.conversation_facts},
                                             {candidate.transcript_context, stored.transcript_context},
                                             {candidate.injection, stored.injection},
                                             {candidate.sharing, stored.sharing},
                                             {candidate.background_sync, stored.background_sync}};
  for (auto [now, before] : turned_on)
    if (now && !before) return true;
  if (!candidate.paused && stored.paused) return true;
  for (const auto& [id, grant] : candidate.harnesses) {
    auto old = stored.harnesses.find(id);
    // A harness the stored policy does not know starts from seven false values, so one switch that
    // is on already widens consent.
    const auto before = old == stored.harnesses.end() ? std::array<bool, 7>{} : switches(old->second);
    const auto now = switches(grant);
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i] && !before[i]) return true;
  }
  return false;
}

void grant_all(std::map<std::string, HarnessPermission>& harnesses, const std::string& id) {
  set_switches(harnesses[id], true);
}

Result<void> validate_preferences(Preferences& candidate, const Preferences& stored) {
  const bool widened = consent_widened(candidate, stored);
  if (candidate.retention_days < 1 || candidate.retention_days > 3650 || candidate.harnesses.size() > kMaxHarnesses ||
      candidate.projects.size() > kMaxProjects)
    return fail("Choose a retention period of 1–3650 days and a bounded project/harness list.");

  for (auto& [id, grant] : candidate.harnesses) {
    if (!valid_identifier(id) || grant.roots.size() > kMaxRoots) return fail("Invalid harness permission.");
    auto old = stored.harnesses.find(id);
    for (auto& root : grant.roots) {
      // A stored root passes untouched while consent does not widen, so switching off works even
      // after a folder was moved or removed. Wider consent resolves it again, and one missing
      // folder then fails the whole save.
      if (!widened && old != stored.harnesses.end() && contains(old->second.roots, root)) continue;
      ASSIGN_OR_RETURN(root, canonical_authorized_dir(root));

    }
    sort_unique(grant.roots);
  }

  std::set<std::string> ids;
  std::set<std::string> roots;
  for (auto& project : candidate.projects) {
    if (!valid_identifier(project.id) || !ids.insert(project.id).second)
      return fail("Project IDs must be unique, nonempty identifiers.");
    // A project counts as kept only when its id and root both match a stored one; giving it a new
    // id makes the root be checked on disk again.
    const bool kept = !widened && std::any_of(stored.projects.begin(), stored.projects.end(), [&](const auto& p) {
      return p.id == project.id && p.root == project.root;
    });
    if (!kept) {
      ASSIGN_OR_RETURN(project.root, canonical_authorized_dir(project.root));
    }
    if (!roots.insert(project.root).second) return fail("A workspace can have only one shared memory project identity.");
    if (project.organization.empty()) project.organization = "local";
    const bool granted = std::all_of(project.harness_ids.begin(), project.harness_ids.end(),
                                     [&](const std::string& h) { return candidate.harnesses.count(h) > 0; });
    if (!valid_identifier(project.organization) || project.harness_ids.size() > kMaxHarnesses ||
        project.share_with.size() > kMaxProjects || !granted)
      return fail("Project grants must name configured harnesses and an explicit organization.");
    sort_unique(project.harness_ids);
    sort_unique(project.share_with);
  }

  // A second pass, since a project may share with one that comes later in the list; ids is
  // complete only now.
  for (const auto& project : candidate.projects)
    for (const auto& other : project.share_with)
      if (other == project.id || !ids.count(other)) return fail("Cross-project grants must name another configured project.");

  if (!candidate.companion_project.empty()) {
    const bool authorized = std::any_of(candidate.projects.begin(), candidate.projects.end(), [&](const auto& p) {
      return p.id == candidate.companion_project && contains(p.harness_ids, kOwnHarness);
    });
    if (!authorized) return fail("Choose an explicitly authorized companion project or no project.");
  }
  return ok();
}

Result<SharedMemorySnapshot> switch_all_harnesses(Runtime& runtime, bool enabled, std::uint64_t expected_revision) {
  const std::uint64_t now = runtime.clock().now_ms();
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    Preferences candidate = store.preferences;
    apply_switch(candidate, store.preferences, enabled);
    if (expected_revision != store.revision) return fail(std::string(kStaleRevision));
    if (expected_revision >= kRevisionLimit - 1) return fail("The shared memory consent revision cannot be advanced.");
    const std::uint64_t revision = expected_revision + 1;
    RETURN_IF_ERROR(validate_preferences(candidate, store.preferences));
    // A trial encoding before the transaction opens: a text that cannot be encoded fails here,
    // with the database untouched.
    RETURN_IF_ERROR(write_shared_memory_settings(candidate));
    RETURN_IF_ERROR(persist(store.connection, candidate, store.preferences, revision, now));
    // Only a committed policy reaches the in-memory copy.
    store.preferences = std::move(candidate);
    store.revision = revision;
    return ok();
  }));
  runtime.consent_changed();
  return shared_memory_status_report(runtime);
}

Result<bool> adopt_standard_transcript_folders(Runtime& runtime) {
  const std::uint64_t now = runtime.clock().now_ms();
  bool changed = false;
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    if (!store.preferences.enabled || !store.preferences.all_harnesses) return ok();
    Preferences copy = store.preferences;
    for (const auto& id : switchable_harness_ids()) {
      if (id == kOwnHarness) continue;
      auto grant = copy.harnesses.find(id);
      // Folders a grant already has are not replaced; only an enabled grant with an empty list is
      // filled.
      if (grant == copy.harnesses.end() || !grant->second.enabled || !grant->second.roots.empty()) continue;
      std::vector<std::string> roots;
      // A folder that fails the check is passed over without an error, unlike in
      // validate_preferences, where one bad root fails the save.
      for (const auto& folder : existing_transcript_folders(id))
        if (auto canonical = canonical_authorized_dir(folder)) roots.push_back(std::move(*canonical));
      if (roots.empty()) continue;
      grant->second.roots = std::move(roots);
      changed = true;
    }
    if (!changed) return ok();
    auto tx = Transaction::begin(store.connection, Transaction::Mode::Deferred);
    if (!tx) return store_error();
    RETURN_IF_ERROR(write_policy_document(store.connection, copy));
    RETURN_IF_ERROR(shared_audit_log(store.connection, "", "policy", "discovered",
                                     "Standard transcript folders adopted for the general switch.", now));
    if (!tx->commit()) return store_error();
    store.preferences = std::move(copy);
    return ok();
  }));
  return changed;
}

}  // namespace qv::shared_memory
