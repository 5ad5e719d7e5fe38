/*
 * Turns a side request into a queued background task and wakes the start pass for it. Settings,
 * companion, engine and provider key are checked first, so a refusal there leaves no task row
 * behind. The prepared run is then stored under the new task's id, the row is inserted, and marks,
 * origin and the caller's hook are attached before the start pass is called. That order matters:
 * whatever the run needs must be in place by the time a pass can pick the row up.
 */
#include "app/chat/parallel_turns.h"

#include <fmt/format.h>

#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"
#include "app/tools/tool_list.h"

namespace qv::chat {

namespace {

// A thread between two companions: "{owner}:conversation#peer:{peer}".
bool is_peer_thread_key(std::string_view key) { return key.find("#peer:") != std::string_view::npos; }

}  // namespace

Result<background::BackgroundTask> queue_parallel_conversation_task(ChatApp& app, SideTaskRequest r) {
  if (app.starts == nullptr || app.background_runs == nullptr)
    return fail("Background tasks cannot start in this part of the program.");
  const settings::Settings settings = app.shared->settings();
  if (settings.paused_all) return fail(std::string(kPausedEverything));

  ASSIGN_OR_RETURN(auto companion,
                   companions::load_companion(*app.companion_store, r.companion_id, companions::companion_settings(settings)));
  ASSIGN_OR_RETURN(auto engine, providers::resolve_companion_engine(
                                    providers::CompanionEngineChoice{companion.provider, companion.model,
                                                                     companion.effort},
                                    providers::commands::provider_settings(settings)));
  if (app.io != nullptr && app.io->credentials != nullptr) {
    // Only tests that a key can be had: a failure ends the call here, and the key itself is not
    // put into the prepared run. Without `io` or credentials the test is skipped.
    auto key = providers::provider_api_key(engine, *app.io->credentials);
    if (!key) return std::move(key).error();
  }

  PreparedSideTurn prepared;
  prepared.engine = std::move(engine);
  prepared.system_addition = r.system_addition;
  // Only a key given by the caller can match, since the one generated below contains "#parallel:"
  // instead.
  if (r.child_key && is_peer_thread_key(*r.child_key)) prepared.withheld_abilities.push_back(extension::ToolAbility::companions);

  const std::string parent_key = r.companion_id + ":conversation";
  // Without a child key the parent's conversation is used, because the child's own key is
  // generated only further down.
  ASSIGN_OR_RETURN(auto conversation_id, ensure_thread_conversation(*app.chat, r.child_key ? *r.child_key : parent_key));

  const auto now = static_cast<std::int64_t>(now_unix_ms());
  background::BackgroundTask task;
  task.id = random_hex(16);
  // The suffix is a random id of its own, not the task's id, so neither can be worked out from the
  // other.
  const std::string child_key = r.child_key ? *r.child_key : fmt::format("{}#parallel:{}", parent_key, random_hex(16));
  task.companion_id = r.companion_id;
  task.parent_key = parent_key;
  task.conversation_id = conversation_id;
  task.child_key = child_key;
  task.title = cut_chars(r.origin ? r.origin->title() : r.prompt, kSideTaskTitleChars);
  task.prompt = cut_chars(r.prompt, kSideTaskPromptChars);
  task.acknowledgment = r.acknowledgment;
  task.agent = "general";
  task.status = "queued";
  // An id of only spaces trims to nothing and leaves `ack_run_id` unset, which also skips the
  // outside-content check below.
  if (r.ack_run_id) {
    std::string run = trim(*r.ack_run_id);
    if (!run.empty()) task.ack_run_id = std::move(run);
  }
  task.created_at = now;
  task.updated_at = now;

  // The prepared run is in place before the row can be seen as queued, so no start pass meets
  // the task without it; a row that cannot be written takes it back out.
  app.starts->store_run_request(task.id, background_run_request(app, task.id, std::move(prepared)));
  auto inserted = app.starts->tasks().use([&](Db& db) { return background::insert_background_task(db, task); });
  if (!inserted) {
    (void)app.starts->take_run_request(task.id);
    app.background_runs->forget(task.id);
    return std::move(inserted).error();
  }

  // Work handed off by a run that read outside content carries that mark into its own run,
  // whose turn reads it under the task's run key.
  if (task.ack_run_id && app.chat->threads.outside_content_seen(*task.ack_run_id))
    app.chat->threads.mark_outside_content(background::background_run_key(task.id), now_unix_ms());
  // Moves the origin out of the request, so the title had to be taken from it earlier.
  if (r.origin && app.background_registries != nullptr)
    background::keep_run_origin(*app.background_registries, app.starts->tasks(), task.id, child_key,
                                std::move(*r.origin));

  if (r.before_start) r.before_start(task);
  background::emit_background_task_changed(*app.events, task);
  background::start_queued_background_tasks(*app.starts, {app.events});
  // A local copy whose status is still "queued", even if the start pass has already taken the row.
  return task;
}

}  // namespace qv::chat
