/*
 * Takes a side task from permission to a queued row in three calls made in order: claim, prepare,
 * queue. The settings returned by the claim feed the preparation, and the prepared turn feeds the
 * queueing. Each step returns its error at once, so a refused claim or a missing key leaves no row
 * behind.
 */
#include "app/scheduled_runs/side_task.h"

#include <utility>

#include "app/approvals/control.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/companion_runs/commands.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"

namespace qv::scheduled_runs {

Result<settings::Settings> claim_side_task(const SideTasks& side, std::string_view kind, std::string_view label) {
  chat::ChatApp& chat_app = *side.chat_app;
  // `queue_side_task` dereferences both pointers without a check, so this test is its
  // precondition.
  if (chat_app.starts == nullptr || chat_app.background_runs == nullptr)
    return fail("Background tasks cannot start in this part of the program.");
  if (auto running = companion_runs::ensure_not_paused(*chat_app.shared); !running) return std::move(running).error();
  // One copy serves both the limit below and the caller's preparation, so a settings change in
  // between cannot mix old and new values.
  settings::Settings settings = chat_app.shared->settings();
  // Claimed last, so a start refused for the other reasons does not count against the limit.
  if (side.control != nullptr)
    if (auto claimed = side.control->autonomy.claim(kind, label, settings.autonomy_limit, side.events); !claimed)
      return std::move(claimed).error();
  return settings;
}

Result<chat::PreparedSideTurn> prepare_side_turn(chat::ChatApp& chat_app, const settings::Settings& settings,
                                                 std::string_view companion_id, std::string_view system_note) {
  ASSIGN_OR_RETURN(auto companion, companions::load_companion(*chat_app.companion_store, companion_id,
                                                              companions::companion_settings(settings)));
  ASSIGN_OR_RETURN(auto engine, providers::resolve_companion_engine(
                                    providers::CompanionEngineChoice{companion.provider, companion.model,
                                                                     companion.effort},
                                    providers::commands::provider_settings(settings)));
  // Only the key's presence matters: an error stops the task before it is queued, and the key
  // itself is not put in the prepared turn. Without a credentials service the check is skipped.
  if (chat_app.io != nullptr && chat_app.io->credentials != nullptr) {
    auto key = providers::provider_api_key(engine, *chat_app.io->credentials);
    if (!key) return std::move(key).error();
  }
  chat::PreparedSideTurn prepared;
  prepared.engine = std::move(engine);
  prepared.system_addition = std::string(system_note);
  return prepared;
}

Result<std::string> queue_side_task(const SideTasks& side, background::BackgroundTask task,
                                    chat::PreparedSideTurn prepared, bool outside_content) {
  chat::ChatApp& chat_app = *side.chat_app;
  // The prepared run is in place before the row can be seen as queued.
  chat_app.starts->store_run_request(task.id, chat::background_run_request(chat_app, task.id, std::move(prepared)));
  auto inserted = chat_app.starts->tasks().use([&](Db& db) { return background::insert_background_task(db, task); });
  // With no row, nothing would ever pick up the stored request, so it is taken out again and the
  // run forgotten before the error is returned.
  if (!inserted) {
    (void)chat_app.starts->take_run_request(task.id);
    chat_app.background_runs->forget(task.id);
    return std::move(inserted).error();
  }
  // Marked before the start pass below, since the run may begin there and must carry the mark from
  // its first round.
  if (outside_content)
    chat_app.chat->threads.mark_outside_content(background::background_run_key(task.id), now_unix_ms());
  // Sent before the start pass, so the windows hear of the task as queued before it can move on.
  background::emit_background_task_changed(*side.events, task);
  background::start_queued_background_tasks(*chat_app.starts, {});
  return task.id;
}

}  // namespace qv::scheduled_runs
