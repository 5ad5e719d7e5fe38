/*
 * Maps a task's final status to a check-in source and hands the finished request to
 * `raise_checkin`, which only logs the outcome, so the caller learns nothing of a dropped note or
 * a failed store. The policy and status tests come first, so a task that cannot raise a note
 * returns before its conversation is looked up.
 */
#include "app/checkins/task_checkins.h"

#include "app/background/tasks.h"
#include "app/chat/chat.h"
#include "app/checkins/reply_ready.h"
#include "app/checkins/store.h"
#include "app/core/log.h"
#include "app/settings/settings.h"

namespace qv::checkins {

void raise_checkin_event(CheckinServices& services, settings::Shared& shared, chat::Chat& chat,
                         const background::BackgroundTask& task, std::string_view status) {
  const settings::Policy policy = shared.settings().checkins;
  if (!policy.enabled || policy.companion_id != task.companion_id) return;
  std::string_view source;
  // An interrupted task counts as failed even when it belongs to a routine; `routine_id` matters
  // only for "completed".
  if (status == "failed" || status == "interrupted") source = kTaskFailed;
  else if (status == "completed") source = task.routine_id ? kRoutineResult : kTaskFinished;
  else return;
  if (conversation_visible(services, chat, task.parent_key, task.conversation_id)) {
    append_app_log("check-in: task ended with its conversation on screen");
    return;
  }
  const auto now = static_cast<std::int64_t>(services.clock.now_ms());
  CheckinRequest request;
  request.companion_id = task.companion_id;
  request.source = std::string(source);
  request.source_id = task.id;
  // A failed or interrupted task passes no reply, so its note falls back to the task's title even
  // if `result` holds text.
  request.title = checkin_text_from_reply(status == "completed" ? task.result : std::nullopt, task.title);
  request.conversation_id = task.conversation_id;
  // The same clock reading serves as due time and creation time, so the note is due at once.
  request.due_at = now;
  request.is_private = conversation_has_private_messages(chat, task.parent_key, task.conversation_id);
  raise_checkin(services.store, policy, request, now, source);
}

}  // namespace qv::checkins
