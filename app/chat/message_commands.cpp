/*
 * Carries out the conversation commands on a companion's thread and stops running work. A
 * conversation command builds the thread key, does its store work, updates the cached thread after
 * a select, archive or delete, then reads the listing again and announces the change. Stopping
 * signals the linked stops first, then the channel replies, then the desktop turns, and turns to
 * background tasks last. Registration adds the stop command here and leaves the rest to the
 * conversation, goal and surface modules.
 */
#include "app/chat/message_commands.h"

#include <fmt/format.h>

#include "app/background/commands.h"
#include "app/background/task_control.h"
#include "app/background/tasks.h"
#include "app/chat/conversation_commands.h"
#include "app/chat/conversations.h"
#include "app/chat/goal_commands.h"
#include "app/chat/surface_commands.h"
#include "app/chat/run_guard.h"
#include "app/core/log.h"
#include "app/ipc/commands.h"

namespace qv::chat {

namespace {

std::string thread_key_of(std::string_view companion_id) { return fmt::format("{}:conversation", companion_id); }

Result<std::string> named_id(const std::optional<std::string>& id) {
  if (!id || id->empty()) return fail("Conversation not found.");
  return *id;
}

}  // namespace

void emit_conversations_changed(ipc::EventSink& events, std::string_view companion_id, std::string_view provider) {
  try {
    events.emit_all(kConversationsChangedEvent, OrderedJson{{"companionId", companion_id}, {"provider", provider}});
  } catch (...) {
    // A window that cannot be told misses one refresh; the command itself succeeded.
  }
}

Result<OrderedJson> run_conversation_command(Chat& chat, ipc::EventSink& events, ConversationCommand command,
                                             std::string_view companion_id, std::string_view provider,
                                             const std::optional<std::string>& conversation_id,
                                             const std::function<void()>& before_announce) {
  const std::string key = thread_key_of(companion_id);
  // Listing returns early because it changes nothing: neither before_announce nor the event
  // follows it.
  if (command == ConversationCommand::list) {
    auto list = conversation_list(chat, key);
    if (!list) return std::move(list).error();
    return conversation_list_json(*list);
  }

  Result<ConversationList> list = fail(std::string(kChatStorageUnavailable));
  if (command == ConversationCommand::create) {
    list = new_conversation_for_thread(chat, key);
  } else {
    auto id = named_id(conversation_id);
    if (!id) return std::move(id).error();
    // Exactly one of the three gets the id, since list and create never reach this branch; the
    // command is passed on as the one optional that is filled.
    std::optional<std::string> select, archive, remove;
    if (command == ConversationCommand::select) select = *id;
    if (command == ConversationCommand::archive) archive = *id;
    if (command == ConversationCommand::remove) remove = *id;
    auto action = conversation_action(chat, key, select, archive, remove);
    if (!action) return std::move(action).error();
    // Comes only after the store action succeeded, so a failed action leaves the cached thread as
    // it was. action->live is moved out here and must not be read afterwards.
    forget_cached_thread(chat, key, std::move(action->live));
    list = conversation_list(chat, key);
  }
  if (!list) return std::move(list).error();
  if (before_announce) before_announce();
  emit_conversations_changed(events, companion_id, provider);
  return conversation_list_json(*list);
}

void stop_background_tasks(const background::TaskControlServices& tasks) {
  if (tasks.queue == nullptr || tasks.pauses == nullptr) return;
  auto open = background::list_unfinished_background_tasks(tasks.queue->tasks());
  // An unreadable listing skips only this loop; the pass over the running ids still happens. The
  // result of each cancel is dropped so that one failure does not keep the remaining tasks from
  // their turn.
  if (open)
    for (const auto& task : *open) (void)background::cancel_background_task(tasks, task.id);
  // A run whose stored record did not read (or is gone) stops all the same.
  for (const auto& id : tasks.queue->running_task_ids()) (void)background::stop_task_run(tasks, id);
}

OrderedJson stop_companion_runs(ChatAbort& abort, std::optional<std::string> reason,
                                const background::TaskControlServices* tasks) {
  const std::string why = reason.value_or("stopped by the user");
  OrderedJson result;
  result["hadActiveRun"] = false;
  result["companionId"] = nullptr;
  result["reason"] = why;
  for (StopSignal* linked : abort.linked_stops) linked->request();
  // The channel replies running now stop with the desktop's turns.
  std::vector<OrderedJson> outside = list_outside_runs(abort);
  // The list was taken before this call, so the first reply's companion can still be named once
  // the replies have been told to stop.
  const bool stopped_outside = stop_outside_runs(abort) > 0;
  // A desktop turn takes precedence in the answer: with companion A in a desktop turn and B in a
  // channel reply, both are stopped but companionId is A. B is named only when no desktop turn
  // runs.
  if (any_turn_running(abort)) {
    const auto running = list_running_turns(abort);
    if (!running.empty())
      if (auto companion = running_turn_companion_id(running.front())) result["companionId"] = *companion;
    result["hadActiveRun"] = true;
    abort.stop.request();
    // Keeps the slot map from changing during the walk; an entry may hold no slot, hence the null
    // test. The lock ends with this branch, so it is not held while background tasks are
    // cancelled.
    qv::MutexLock lock(abort.runs_mutex);
    for (auto& [companion, slot] : abort.runs)
      if (slot) slot->stop.request();
  } else if (stopped_outside) {
    result["hadActiveRun"] = true;
    if (!outside.empty())
      if (auto companion = running_turn_companion_id(outside.front())) result["companionId"] = *companion;
  }
  // Only once every turn is told to stop: a turn stopping now hands no more work to the
  // background, so this pass finds every task there is.
  if (tasks != nullptr) stop_background_tasks(*tasks);
  log_line("ui  chat interrupted: {}", why);
  return result;
}

void register_message_commands(ipc::CommandRegistry& r) {
  r.sync("chat_stop", {"reason"}, [](const ipc::Caller& caller, ChatAbort& abort, std::optional<std::string> reason) {
    // Stays empty when the background controls are not registered or not ready, and then only the
    // turns are stopped. It is a local because the call below receives a pointer into it.
    std::optional<background::TaskControlServices> tasks;
    if (auto* controls = caller.state().find<background::BackgroundControls>(); controls && controls->ready())
      tasks = controls->services(caller.events());
    return Result<OrderedJson>(stop_companion_runs(abort, std::move(reason), tasks ? &*tasks : nullptr));
  });
  register_conversation_commands(r);
  register_goal_commands(r);
  register_surface_commands(r);
}

}  // namespace qv::chat
