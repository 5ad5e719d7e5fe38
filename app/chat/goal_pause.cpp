#include "app/chat/goal_pause.h"

#include "app/background/conversation_work.h"
#include "app/background/task_control.h"
#include "app/chat/chat.h"
#include "app/chat/goal_commands.h"
#include "app/core/log.h"
#include "app/ipc/events.h"

namespace qv::chat {

Result<std::optional<memory::Goal>> load_goal(Chat& chat, std::string_view conversation_id) {
  if (!chat.store.is_open()) return fail("Chat storage is unavailable.");
  // Every turn reads it: the store made the table when it opened, so this is one cached SELECT.
  return chat.store.use([&](Db& db) { return memory::read_goal(db, conversation_id); });
}

Result<void> pause_goal(Chat& chat, ipc::EventSink* events, std::string_view conversation_id, std::string_view note) {
  if (!chat.store.is_open()) return fail("Chat storage is unavailable.");
  auto paused = chat.store.use([&](Db& db) -> Result<void> {
    if (auto r = memory::ensure_goals_table(db); !r) return r;
    return db.run("UPDATE goals SET status='paused',note=?2 WHERE conversation_id=?1 AND status='active'",
                  conversation_id, note);
  });
  // Announced after a failed update too: a window showing the goal reads it again either way.
  if (events != nullptr) {
    try {
      events->emit_all(kGoalChangedEvent, OrderedJson{{"conversationId", std::string(conversation_id)}});
    } catch (...) {
      // A window that misses the event reads the goal on its next refresh.
    }
  }
  return paused;
}

void pause_goal_or_log(Chat& chat, ipc::EventSink* events, std::string_view conversation_id, std::string_view note) {
  if (auto paused = pause_goal(chat, events, conversation_id, note); !paused)
    log_line("ui  the goal of conversation {} could not be paused: {}", conversation_id, paused.error().message);
}

BackgroundWorkAlive background_work_alive(background::TasksStore& tasks) {
  return [&tasks](std::string_view conversation_id) {
    auto in_hand = background::conversation_work_in_hand(tasks, conversation_id);
    return in_hand && !in_hand->empty();
  };
}

void pause_goal_after_stop(Chat& chat, ipc::EventSink* events, std::string_view conversation_id,
                           const BackgroundWorkAlive& alive) {
  auto goal = load_goal(chat, conversation_id);
  if (!goal || !*goal || (*goal)->status != "active") return;
  if (alive && alive(conversation_id)) return;
  pause_goal_or_log(chat, events, conversation_id, kGoalStoppedNote);
}

}  // namespace qv::chat
