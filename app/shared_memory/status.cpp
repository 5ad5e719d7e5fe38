#include "app/shared_memory/status.h"

#include <algorithm>

#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/runtime.h"

namespace qv::shared_memory {
namespace {

bool connected(const HarnessInfo& h, const Preferences& p) {
  auto grant = p.harnesses.find(h.id);
  if (!p.enabled || grant == p.harnesses.end() || !grant->second.enabled || !grant->second.read_sessions ||
      !h.compatible)
    return false;
  if (h.id != kOwnHarness) return !grant->second.roots.empty();
  if (!p.companion_project.empty()) return true;
  return std::any_of(p.projects.begin(), p.projects.end(), [](const ProjectPermission& project) {
    return std::find(project.harness_ids.begin(), project.harness_ids.end(), kOwnHarness) != project.harness_ids.end();
  });
}

// The counts, the last sync and the newest failure of one harness.
Result<void> read_harness_figures(Db& db, HarnessInfo& h, std::int64_t now) {
  auto count = [&](std::string_view sql, bool with_now) -> Result<Statement> {
    auto st = db.prepare(sql);
    if (!st) return store_error();
    st->bind(1, h.id);
    if (with_now) st->bind(2, now);
    auto row = st->step();
    if (!row || !*row) return store_error();
    return std::move(*st);
  };
  ASSIGN_OR_RETURN(auto sessions, count("SELECT COUNT(*) FROM shared_checkpoints WHERE harness_id=?1 AND deleted=0", false));
  h.sessions = static_cast<std::uint64_t>(sessions.int64(0));
  ASSIGN_OR_RETURN(auto memories, count("SELECT COUNT(DISTINCT o.memory_id) FROM shared_origins o JOIN shared_memories m "
                                        "ON m.id=o.memory_id WHERE o.harness_id=?1 AND (m.expires_at IS NULL OR "
                                        "m.expires_at>?2)",
                                        true));
  h.memories = static_cast<std::uint64_t>(memories.int64(0));
  ASSIGN_OR_RETURN(auto last, count("SELECT MAX(synced_at) FROM shared_checkpoints WHERE harness_id=?1", false));
  h.last_sync = last.opt_int64(0);
  auto error = db.prepare(
      "SELECT CASE WHEN status='error' THEN detail ELSE NULL END FROM shared_audit WHERE harness_id=?1 ORDER BY id "
      "DESC LIMIT 1");
  if (!error) return store_error();
  error->bind(1, h.id);
  auto row = error->step();
  if (!row) return store_error();
  h.error = *row ? error->opt_text(0) : std::nullopt;
  return ok();
}

std::vector<HarnessInfo> harness_list(const SharedStore& store) {
  auto list = harness_catalog();
  for (const auto& found : store.discovered) {
    auto it = std::find_if(list.begin(), list.end(), [&](const HarnessInfo& h) { return h.id == found.id; });
    if (it == list.end()) {
      list.push_back(found);
      continue;
    }
    const bool supported = it->supported;
    *it = found;
    it->supported = supported;
  }
  for (const auto& [id, grant] : store.preferences.harnesses) {
    if (std::any_of(list.begin(), list.end(), [&id = id](const HarnessInfo& h) { return h.id == id; })) continue;
    HarnessInfo h;
    h.id = h.name = id;
    h.note = "Not discovered yet.";
    list.push_back(std::move(h));
  }
  return list;
}

Result<void> read_memories(Db& db, std::vector<SnapshotMemory>& out) {
  auto st = db.prepare(
      "SELECT id,harness_id,project_id,organization,session_id,source,category,text,created_at,updated_at,expires_at,"
      "version,supersedes,active FROM shared_memories WHERE (?1 IS NULL OR EXISTS(SELECT 1 FROM shared_origins o "
      "WHERE o.memory_id=shared_memories.id AND o.harness_id=?1)) ORDER BY updated_at DESC,id DESC LIMIT 500");
  if (!st) return store_error();
  st->bind(1, std::nullopt);
  for (;;) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) return ok();
    SnapshotMemory m;
    m.id = st->int64(0);
    m.harness_id = st->text(1);
    m.project_id = st->text(2);
    m.organization = st->text(3);
    m.session_id = st->text(4);
    m.source = st->text(5);
    m.category = st->text(6);
    m.text = st->text(7);
    m.created_at = st->int64(8);
    m.updated_at = st->int64(9);
    m.expires_at = st->opt_int64(10);
    m.version = static_cast<std::uint32_t>(st->int64(11));
    m.supersedes = st->opt_int64(12);
    m.active = st->int64(13) != 0;
    out.push_back(std::move(m));
  }
}

Result<void> read_audit(Db& db, std::vector<SnapshotAuditEntry>& out) {
  auto st = db.prepare("SELECT at,harness_id,operation,status,detail FROM shared_audit ORDER BY id DESC LIMIT 100");
  if (!st) return store_error();
  for (;;) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) return ok();
    out.push_back({st->int64(0), st->text(1), st->text(2), st->text(3), st->text(4)});
  }
}

}  // namespace

Result<SharedMemorySnapshot> shared_memory_status_report(Runtime& runtime) {
  SharedMemorySnapshot snapshot;
  const auto now = static_cast<std::int64_t>(runtime.clock().now_ms());
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    auto& db = store.connection;
    const auto& p = store.preferences;
    if (!purge_expired_shared_memories(db, p.retention_days, p.enabled, static_cast<std::uint64_t>(now)))
      return store_error();
    snapshot.harnesses = harness_list(store);
    for (auto& h : snapshot.harnesses) {
      auto grant = p.harnesses.find(h.id);
      h.enabled = grant != p.harnesses.end() && grant->second.enabled;
      h.connected = connected(h, p);
      h.sync_active = h.connected && store.syncing.count(h.id) > 0;
      RETURN_IF_ERROR(read_harness_figures(db, h, now));
    }
    RETURN_IF_ERROR(read_memories(db, snapshot.memories));
    RETURN_IF_ERROR(read_audit(db, snapshot.audit));
    snapshot.revision = store.revision;
    snapshot.preferences = p;
    return ok();
  }));
  return snapshot;
}

OrderedJson harness_info_json(const HarnessInfo& h) {
  OrderedJson o = OrderedJson::object();
  o["id"] = h.id;
  o["name"] = h.name;
  o["detected"] = h.detected;
  o["compatible"] = h.compatible;
  o["supported"] = h.supported;
  o["enabled"] = h.enabled;
  o["connected"] = h.connected;
  o["syncActive"] = h.sync_active;
  o["version"] = json_or_null(h.version);
  o["locations"] = h.locations;
  o["sources"] = h.sources;
  o["lastSync"] = json_or_null(h.last_sync);
  o["sessions"] = h.sessions;
  o["memories"] = h.memories;
  o["error"] = json_or_null(h.error);
  o["note"] = h.note;
  return o;
}

OrderedJson preferences_json(const Preferences& p) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = p.enabled;
  o["discovery"] = p.discovery;
  o["extraction"] = p.extraction;
  o["conversationFacts"] = p.conversation_facts;
  o["transcriptContext"] = p.transcript_context;
  o["sharing"] = p.sharing;
  o["injection"] = p.injection;
  o["backgroundSync"] = p.background_sync;
  o["paused"] = p.paused;
  o["semanticModel"] = p.semantic_model;
  o["retentionDays"] = p.retention_days;
  o["companionProject"] = p.companion_project;
  o["autoProjects"] = p.auto_projects;
  o["allHarnesses"] = p.all_harnesses;
  OrderedJson harnesses = OrderedJson::object();
  for (const auto& [id, h] : p.harnesses) {
    OrderedJson g = OrderedJson::object();
    g["enabled"] = h.enabled;
    g["readSessions"] = h.read_sessions;
    g["importHistory"] = h.import_history;
    g["extractMemories"] = h.extract_memories;
    g["contribute"] = h.contribute;
    g["query"] = h.query;
    g["share"] = h.share;
    g["roots"] = h.roots;
    harnesses[id] = std::move(g);
  }
  o["harnesses"] = std::move(harnesses);
  OrderedJson projects = OrderedJson::array();
  for (const auto& project : p.projects) {
    OrderedJson j = OrderedJson::object();
    j["id"] = project.id;
    j["root"] = project.root;
    j["organization"] = project.organization;
    j["harnessIds"] = project.harness_ids;
    j["shareWith"] = project.share_with;
    projects.push_back(std::move(j));
  }
  o["projects"] = std::move(projects);
  return o;
}

OrderedJson snapshot_to_json(const SharedMemorySnapshot& s) {
  OrderedJson o = OrderedJson::object();
  o["revision"] = s.revision;
  o["preferences"] = preferences_json(s.preferences);
  OrderedJson harnesses = OrderedJson::array();
  for (const auto& h : s.harnesses) harnesses.push_back(harness_info_json(h));
  o["harnesses"] = std::move(harnesses);
  OrderedJson memories = OrderedJson::array();
  for (const auto& m : s.memories) {
    OrderedJson j = OrderedJson::object();
    j["id"] = m.id;
    j["harnessId"] = m.harness_id;
    j["projectId"] = m.project_id;
    j["organization"] = m.organization;
    j["sessionId"] = m.session_id;
    j["source"] = m.source;
    j["category"] = m.category;
    j["text"] = m.text;
    j["createdAt"] = m.created_at;
    j["updatedAt"] = m.updated_at;
    j["expiresAt"] = json_or_null(m.expires_at);
    j["version"] = m.version;
    j["supersedes"] = json_or_null(m.supersedes);
    j["active"] = m.active;
    j["score"] = 0;
    memories.push_back(std::move(j));
  }
  o["memories"] = std::move(memories);
  OrderedJson audit = OrderedJson::array();
  for (const auto& a : s.audit) {
    OrderedJson j = OrderedJson::object();
    j["at"] = a.at;
    j["harnessId"] = a.harness_id;
    j["operation"] = a.operation;
    j["status"] = a.status;
    j["detail"] = a.detail;
    audit.push_back(std::move(j));
  }
  o["audit"] = std::move(audit);
  return o;
}

bool is_syncable_harness(const HarnessInfo& h) {
  return h.id != kOwnHarness && h.enabled && h.connected && h.supported;
}

}  // namespace qv::shared_memory
