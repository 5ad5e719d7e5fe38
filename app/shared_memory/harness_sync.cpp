#include "app/shared_memory/harness_sync.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/shared_memory/backfill.h"
#include "app/shared_memory/background.h"
#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/policy.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/source_sync.h"
#include "app/shared_memory/sources.h"
#include "app/core/utf8.h"
#include "app/shared_memory/transcripts.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

struct Prepared {
  HarnessPermission grants;
  std::map<std::string, std::string> checkpoints;  // source -> revision
  std::set<std::string> deleted;                   // checkpoints of sources that went away
  std::uint64_t revision = 0;
  std::vector<ProjectPermission> projects;
};

Result<HarnessPermission> consented_grants(const Preferences& p, std::string_view harness_id, bool background) {
  const bool not_own = harness_id != kOwnHarness;
  RETURN_IF_ERROR(require_harness_consent(p, harness_id, background, not_own));
  return p.harnesses.at(std::string(harness_id));
}

// Duplicate turn ids keep the first one's place and the last one's content.
void merge_duplicate_turns(ParsedTranscript& t) {
  std::map<std::string, std::size_t> first;
  std::vector<TranscriptTurn> kept;
  for (auto& turn : t.turns) {
    auto [it, fresh] = first.emplace(turn.id, kept.size());
    if (fresh)
      kept.push_back(std::move(turn));
    else
      kept[it->second] = std::move(turn);
  }
  t.turns = std::move(kept);
}

Result<std::vector<ParsedTranscript>> read_phase(std::string_view harness_id, const Prepared& prep,
                                                 const ConsentCheck& consent) {
  ASSIGN_OR_RETURN(auto sources, enumerate_transcripts(harness_id, prep.grants, consent));
  std::map<fs::path, std::string, PathComponentsLess> checkpoints;
  // A source that went away lost its turns and origins, so when it comes back it is read
  // again even with its old revision.
  for (const auto& [source, revision] : prep.checkpoints)
    if (!prep.deleted.count(source)) checkpoints.emplace(fs::path(source), revision);
  std::vector<ParsedTranscript> parsed;
  for (const auto& source : sources) {
    RETURN_IF_ERROR(consent());
    ASSIGN_OR_RETURN(auto effective, gemini_project_owner(harness_id, source, consent));
    if (auto known = checkpoints.find(fs::path(source.path)); known != checkpoints.end() && known->second == effective)
      continue;
    ASSIGN_OR_RETURN(auto bytes, read_transcript_source(source, kSourceByteLimit, consent));
    RETURN_IF_ERROR(consent());
    // An empty file has no session to tie its turns to: it fails the read like any other doubt.
    ASSIGN_OR_RETURN(auto records, parse_transcript_records(source.path, bytes));
    ParsedTranscript t;
    t.harness_id = std::string(harness_id);
    t.source_path = source.path;
    t.revision = effective;
    t.complete = records.complete;
    RETURN_IF_ERROR(read_harness_transcript(records.records, source, prep.projects, t, consent));
    if (t.session_id.empty() || !t.project_dir || !fs::path(*t.project_dir).is_absolute())
      return fail(fmt::format("{} transcript is missing stable session/project metadata", harness_id));
    ASSIGN_OR_RETURN(auto again, gemini_project_owner(harness_id, source, consent));
    if (again != effective) return fail("Project ownership changed while reading; retry sync");
    merge_duplicate_turns(t);
    parsed.push_back(std::move(t));
  }
  return parsed;
}

SourceRevision as_source_revision(const ParsedTranscript& t) {
  SourceRevision r;
  r.harness_id = t.harness_id;
  r.session = t.session_id;
  r.source = t.source_path;
  r.project_folder = t.project_dir.value_or("");
  r.revision = t.revision;
  for (const auto& turn : t.turns) r.turns.push_back({turn.id, turn.role, turn.text, turn.time});
  return r;
}

Result<void> collect_origin_memories(Db& db, const std::string& harness_id, const std::string& source,
                                     std::set<std::int64_t>& touched) {
  auto st = db.cached("SELECT memory_id FROM shared_origins WHERE harness_id=?1 AND source=?2");
  if (!st) return store_error();
  (*st)->bind_all(harness_id, source);
  for (;;) {
    auto row = (*st)->step();
    if (!row) return store_error();
    if (!*row) break;
    touched.insert((*st)->int64(0));
  }
  return ok();
}

// The closing transaction: sources gone since their checkpoint forgotten, memories left
// without an origin pruned, expired ones purged, the sync audited.
Result<void> finish(Runtime& runtime, const std::string& harness_id, const Prepared& prep,
                    const FoundSources<std::string>* current, std::string_view detail) {
  const std::uint64_t now = runtime.clock().now_ms();
  return runtime.with_store([&](SharedStore& store) -> Result<void> {
    RETURN_IF_ERROR(ensure_consent_revision(prep.revision, store.revision));
    Db& db = store.connection;
    ASSIGN_OR_RETURN(auto tx, begin_store_transaction(db));
    if (current != nullptr) {
      std::set<std::int64_t> touched;
      for (const auto& [source, revision] : vanished_sources(prep.checkpoints, *current)) {
        if (!is_valid_utf8(source)) return fail("A source path is not valid Unicode.");
        RETURN_IF_ERROR(collect_origin_memories(db, harness_id, source, touched));
        if (!db.run("DELETE FROM shared_origins WHERE harness_id=?1 AND source=?2", harness_id, source) ||
            !db.run("DELETE FROM shared_turns WHERE harness_id=?1 AND source=?2", harness_id, source) ||
            !db.run("UPDATE shared_checkpoints SET deleted=1 WHERE harness_id=?1 AND source=?2", harness_id, source))
          return store_error();
      }
      if (!prune_touched_memories(db, touched)) return store_error();
    }
    if (!purge_expired_shared_memories(db, store.preferences.retention_days, store.preferences.enabled, now))
      return store_error();
    RETURN_IF_ERROR(shared_audit_log(db, harness_id, "sync", "complete", detail, now));
    RETURN_IF_ERROR(ensure_consent_revision(prep.revision, store.revision));
    if (!tx.commit()) return store_error();
    return ok();
  });
}

Result<void> sync_harness_sources(Runtime& runtime, ipc::EventSink* events, const std::string& harness_id,
                                  bool background) {
  Prepared prep;
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    ASSIGN_OR_RETURN(prep.grants, consented_grants(store.preferences, harness_id, background));
    auto st = store.connection.cached("SELECT source,revision,deleted FROM shared_checkpoints WHERE harness_id=?1");
    if (!st) return store_error();
    (*st)->bind(1, harness_id);
    for (;;) {
      auto row = (*st)->step();
      if (!row) return store_error();
      if (!*row) break;
      prep.checkpoints[(*st)->text(0)] = (*st)->text(1);
      if ((*st)->int64(2) != 0) prep.deleted.insert((*st)->text(0));
    }
    prep.revision = store.revision;
    prep.projects = store.preferences.projects;
    return ok();
  }));
  const ConsentCheck consent = [&runtime, noted = prep.revision]() -> Result<void> {
    return runtime.with_store([noted](SharedStore& store) { return ensure_consent_revision(noted, store.revision); });
  };
  const Embedder embed = [&runtime, events](const std::vector<std::string>& texts) {
    return embed_for_sync(runtime, events, texts);
  };

  if (harness_id == kOwnHarness) {
    RETURN_IF_ERROR(backfill_shared_vectors(runtime, harness_id, prep.revision, embed));
    return finish(runtime, harness_id, prep, nullptr,
                  "Authorized companion structured facts maintained locally; no transcript source inspected.");
  }

  auto parsed = read_phase(harness_id, prep, consent);
  if (!parsed) return fail(std::string(kParseError));

  RETURN_IF_ERROR(consent());
  auto listed = enumerate_harness_sources(harness_id, prep.grants, consent);
  if (!listed) return enumeration_error();
  FoundSources<std::string> current;
  for (auto& [path, revision] : *listed) current[fs::path(path)] = revision;

  for (const auto& t : *parsed) {
    if (t.harness_id != harness_id) return fail("The adapter returned an unexpected harness identity.");
    RETURN_IF_ERROR(consent());
    auto now = current.find(fs::path(t.source_path));
    if (!t.complete || now == current.end() || now->second != t.revision) continue;  // read again next time
    RETURN_IF_ERROR(sync_source_revision(runtime, as_source_revision(t), prep.revision, embed));
  }
  RETURN_IF_ERROR(backfill_shared_vectors(runtime, harness_id, prep.revision, embed));
  return finish(runtime, harness_id, prep, &current, "Authorized complete source revisions processed locally.");
}

std::string_view audit_detail(std::string_view error) {
  static const std::pair<std::string_view, std::string_view> kDetails[] = {
      {"This workspace has no shared memory consent.", "The session's workspace is not authorized."},
      {"Select an authorized transcript directory first", "No transcript folder is authorized."},
      {"Could not parse the authorized harness sources safely.", "A session file could not be parsed."},
      {"Shared memory collection is disabled for this operation.", "Collection is off or paused."},
      {"Could not enumerate the authorized harness sources safely.", "The transcript folder could not be read."},
      {"Shared memory consent changed; pending work was cancelled.", "Consent changed during the import."},
  };
  for (const auto& [sentence, detail] : kDetails)
    if (error == sentence) return detail;
  return "Local shared memory operation failed; the agent continues without memory.";
}

}  // namespace

void check_shared_memory_operation(Runtime& runtime, std::string_view harness_id, std::string_view operation,
                                   std::string_view error) {
  const std::string_view id = valid_identifier(harness_id) ? harness_id : std::string_view("");
  const std::string_view op = operation == "retrieve" || operation == "observe" || operation == "sync"
                                  ? operation
                                  : std::string_view("operation");
  const std::uint64_t now = runtime.clock().now_ms();
  log_write_failure(runtime.with_store([&](SharedStore& store) {
                      return shared_audit_log(store.connection, id, op, "error", audit_detail(error), now);
                    }),
                    "the shared memory audit entry of a failed operation");
}

Result<void> sync_harness(Runtime& runtime, ipc::EventSink* events, std::string_view harness_id, bool background) {
  if (auto failure = runtime.failure()) return fail(*failure);
  const std::string id(harness_id);
  bool added = false;
  Result<void> result = runtime.with_store([&](SharedStore& store) -> Result<void> {
    RETURN_IF_ERROR(consented_grants(store.preferences, id, background));
    if (!store.syncing.insert(id).second) return fail(std::string(kAlreadySyncing));
    added = true;
    return ok();
  });
  if (added) {
    try {
      result = sync_harness_sources(runtime, events, id, background);
    } catch (const std::exception&) {
      result = store_error();
    }
    (void)runtime.with_store([&](SharedStore& store) {
      store.syncing.erase(id);
      return ok();
    });
  }
  if (!result) check_shared_memory_operation(runtime, id, "sync", result.error().message);
  if (events != nullptr) push_shared_memory_status(runtime, *events);
  return result;
}

}  // namespace qv::shared_memory
