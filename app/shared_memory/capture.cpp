#include "app/shared_memory/capture.h"

#include <string>
#include <utility>

#include "app/async/runtime.h"
#include "app/core/utf8.h"
#include "app/shared_memory/background.h"
#include "app/shared_memory/backfill.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/harness_sync.h"
#include "app/shared_memory/redaction.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/source_sync.h"

namespace qv::shared_memory {
namespace {

constexpr std::int64_t kFutureSlackMs = 300'000;

std::int64_t capture_time_ms(std::int64_t at) { return at < 100'000'000'000 ? at * 1'000 : at; }

SourceRevision live_revision(const ObservedTurn& turn, std::int64_t t) {
  const std::string when = std::to_string(t);
  SourceRevision r;
  r.harness_id = turn.harness_id;
  r.session = sha256_hex(turn.session_id);
  r.source = "live:" + turn.harness_id + ":" + sha256_hex(lossy_utf8(turn.folder)) + ":" + sha256_hex(turn.session_id);
  r.project_folder = turn.folder;
  std::string exchange = turn.prompt;
  exchange += '\0';
  exchange += turn.reply;
  exchange += '\0';
  exchange += when;
  r.revision = sha256_hex(exchange);
  r.turns.push_back({sha256_hex("user:" + turn.prompt), "user", turn.prompt, t});
  r.turns.push_back({sha256_hex("assistant:" + turn.reply), "assistant", turn.reply, t});
  r.capture = true;
  return r;
}

// The consent checks under the store lock; the grant of the folder may be made here when
// automatic projects are on.
Result<void> admit(SharedStore& store, const ObservedTurn& turn) {
  RETURN_IF_ERROR(ensure_consent_revision(turn.consent_revision, store.revision));
  RETURN_IF_ERROR(require_harness_consent(store.preferences, turn.harness_id, false, false));
  auto grant = project_grant_for_folder(store.preferences.projects, turn.harness_id, turn.folder);
  if (!grant) {
    ASSIGN_OR_RETURN(grant, ensure_auto_project(store.preferences, store.connection, turn.harness_id, turn.folder));
  }
  if (!grant) return fail(std::string(kNoWorkspaceConsent));
  if (turn.harness_id == kOwnHarness && grant->id != store.preferences.companion_project)
    return fail(std::string(kOutsideCompanionProject));
  return ok();
}

Result<void> capture_steps(Runtime& runtime, ipc::EventSink* events, const LiveCapture& capture, bool& refused) {
  const ObservedTurn& turn = capture.turn;
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) { return admit(store, turn); }));
  // Only the prompt is judged whole here; the reply is judged excerpt by excerpt.
  if (must_not_remember(turn.prompt)) {
    refused = true;
    return ok();
  }
  const std::int64_t t = capture_time_ms(capture.captured_at);
  if (t > static_cast<std::int64_t>(runtime.clock().now_ms()) + kFutureSlackMs) return fail(std::string(kFutureCapture));
  const Embedder embed = [&runtime, events](const std::vector<std::string>& texts) {
    return embed_texts(runtime, events, texts, kSyncWait);
  };
  RETURN_IF_ERROR(sync_source_revision(runtime, live_revision(turn, t), turn.consent_revision, embed));
  return backfill_shared_vectors(runtime, turn.harness_id, turn.consent_revision, embed);
}

Task<void> capture_on_pool(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events, LiveCapture capture) {
  auto job = [&runtime, events, capture = std::move(capture)] { (void)observe_live_turn(runtime, events, capture); };
  co_await async.run_blocking(std::move(job));
}

bool may_contribute(const Preferences& p, std::string_view harness_id) {
  if (!p.enabled || !p.extraction || p.paused) return false;
  auto grant = p.harnesses.find(std::string(harness_id));
  return grant != p.harnesses.end() && grant->second.enabled && grant->second.extract_memories &&
         grant->second.contribute;
}

}  // namespace

Result<void> observe_live_turn(Runtime& runtime, ipc::EventSink* events, const LiveCapture& capture) {
  if (runtime.generation() != capture.generation) return ok();
  bool refused = false;
  Result<void> outcome = capture_steps(runtime, events, capture, refused);
  if (!outcome) {
    check_shared_memory_operation(runtime, capture.turn.harness_id, "observe", outcome.error().message);
    check_shared_memory_operation(runtime, capture.turn.harness_id, "extract", outcome.error().message);
  }
  if (events != nullptr) push_shared_memory_status(runtime, *events);
  return outcome;
}

void shared_memory_observe_turn(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events, ObservedTurn turn) {
  auto snapshot = runtime.preferences();
  if (!snapshot || !may_contribute(*snapshot, turn.harness_id)) return;
  LiveCapture capture{.turn = std::move(turn),
                      .generation = runtime.generation(),
                      .captured_at = static_cast<std::int64_t>(runtime.clock().now_ms())};
  async.spawn(capture_on_pool(runtime, async, events, std::move(capture)), "a shared-memory capture");
}

void observe_companion_turn(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events, std::string session_id,
                            std::string prompt, std::string reply, std::uint64_t noted_revision) {
  if (runtime.consent_revision() != noted_revision) return;
  auto snapshot = runtime.preferences();
  if (!snapshot) return;
  auto folder = app_memory_project(*snapshot);
  if (!folder) return;
  ObservedTurn turn{.harness_id = std::string(kOwnHarness),
                    .folder = std::move(*folder),
                    .session_id = std::move(session_id),
                    .prompt = std::move(prompt),
                    .reply = std::move(reply),
                    .consent_revision = noted_revision};
  shared_memory_observe_turn(runtime, async, events, std::move(turn));
}

}  // namespace qv::shared_memory
