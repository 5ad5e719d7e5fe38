/*
 * Builds the steps that clean up after a deleted companion and puts them at the front of the
 * companions state's after_delete list. Each step takes the companion's id and an event sink, and
 * shares or borrows the stores it works on. The order matters: running tasks stop before the chats
 * are purged, and the queue event goes out after the queued turns were dropped. Steps report no
 * failure to their caller; several log it or leave their data as it was.
 */
#include "app/program/lifecycle.h"

#include <chrono>
#include <iterator>
#include <string>

#include "app/background/task_control.h"
#include "app/background/tasks.h"
#include "app/channels/primary.h"
#include "app/chat/conversations.h"
#include "app/chat/message_commands.h"
#include "app/chat/turn_queue.h"
#include "app/checkins/store.h"
#include "app/core/log.h"
#include "app/companions/companions.h"
#include "app/providers/state.h"
#include "app/providers/usage.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "app/companions/settings_view.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"

namespace qv::program {

namespace {

// How long a deletion waits for its companion's stopped runs to end before its chats go.
constexpr std::chrono::seconds kStoppedRunsLimit{10};

// Failures are logged and not returned, since a delete step has no result to give back.
void delete_companion_routines(const routines::RoutinesStore& store, std::string_view id) {
  auto db = store.open();
  if (!db) {
    log_line("routines of {} kept: {}", id, db.error().message);
    return;
  }
  auto st = db->prepare("SELECT id FROM companion_routines WHERE companion_id=?1");
  if (!st) {
    log_line("routines of {} kept: {}", id, st.error().message);
    return;
  }
  st->bind(1, id);
  // Collected in full before anything is deleted: the ids come from the rows the last statement
  // removes, and the select is no longer being stepped when the deletes begin.
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    ids.push_back(st->text(0));
  }
  for (const auto& routine : ids) routines::delete_routine_rows(*db, routine);
  if (auto removed = db->run("DELETE FROM companion_routines WHERE companion_id=?1", id); !removed)
    log_line("routines of {} kept: {}", id, removed.error().message);
}

// Check-ins that name the deleted companion are switched off and name nobody.
void forget_checkin_companion(settings::Shared& shared, std::string_view id) {
  // The comparison happens inside the update, on the settings being changed, not on a copy read
  // earlier. If the check-ins name another companion, the callback leaves the settings alone and
  // still reports success.
  auto updated = shared.update([&](settings::Settings& s) -> Result<void> {
    if (s.checkins.companion_id != id) return ok();
    s.checkins.enabled = false;
    s.checkins.companion_id.clear();
    return ok();
  });
  if (!updated) log_line("check-in settings not saved: {}", updated.error().message);
}

}  // namespace

// The chat and the usage store must be set, and the tasks store too when there is no start queue;
// these are used without a check. Null channels, routines, check-ins or shared settings just leave
// out their step.
std::vector<companions::CompanionsState::DeleteStep> companion_removal_steps(
    std::shared_ptr<chat::Chat> chat, RemovalStores stores, std::shared_ptr<channels::ChannelsState> channels,
    std::function<companions::CompanionSettings()> settings, const companions::CompanionsStore* store) {
  std::vector<companions::CompanionsState::DeleteStep> steps;
  if (channels && store) {
    steps.emplace_back([channels, settings, store](std::string_view id, ipc::EventSink&) {
      // Read when the step runs, so the list holds the companions that remain after the deletion.
      // If it cannot be read, the connections are not moved, since there would be no known
      // companion to give them to.
      auto remaining = companions::list_companions(*store, settings ? settings() : companions::CompanionSettings{});
      if (!remaining) return;
      std::vector<std::string> ids;
      for (const auto& c : *remaining) ids.push_back(c.id);
      (void)channels::move_connections_of_deleted_companion(*channels, id, ids);
    });
  }
  // Its running tasks stop before its chats go, so what a stopped run writes as it ends goes
  // with them.
  steps.emplace_back([tasks = stores.tasks, queue = stores.queue](std::string_view id, ipc::EventSink&) {
    // With a start queue the removal gets the ten-second limit for stopped runs; without one, the
    // tasks are removed through the store and no limit applies.
    if (queue != nullptr) background::remove_companion_tasks(*queue, id, kStoppedRunsLimit);
    else background::delete_companion_tasks(*tasks, id);
  });
  steps.emplace_back([chat](std::string_view id, ipc::EventSink&) { chat::purge_companion_chats(*chat, id); });
  // Turns still waiting in the chat queue are dropped separately from the stored chats.
  steps.emplace_back([chat](std::string_view id, ipc::EventSink&) {
    (void)chat::drop_companion_turns(chat->queue, chat->threads, id);
  });
  if (stores.routines != nullptr)
    steps.emplace_back([routine_store = stores.routines](std::string_view id, ipc::EventSink&) {
      delete_companion_routines(*routine_store, id);
    });
  if (stores.checkins != nullptr)
    steps.emplace_back([checkin_store = stores.checkins](std::string_view id, ipc::EventSink&) {
      checkins::forget_companion_checkins(*checkin_store, id);
    });
  if (stores.shared != nullptr)
    steps.emplace_back([shared = stores.shared](std::string_view id, ipc::EventSink&) {
      forget_checkin_companion(*shared, id);
    });
  steps.emplace_back([usage = stores.usage](std::string_view id, ipc::EventSink&) { usage->delete_companion_usage(id); });
  // Comes last because it reports and tidies what the earlier steps left: the queue without the
  // companion's turns, and goals whose thread went with the chats. It is the one step that uses
  // the event sink.
  steps.emplace_back([chat](std::string_view, ipc::EventSink& events) {
    chat::emit_chat_queue_changed(chat->queue, events);
    chat->store.prune_orphan_goals();
  });
  return steps;
}

// Call once, after the companions, providers and settings are managed; a second call would insert
// the steps again. When one of the three is absent it fails before the list is touched.
Result<void> add_companion_removal_steps(ipc::StateRegistry& state, std::shared_ptr<chat::Chat> chat,
                                         std::shared_ptr<background::TasksStore> tasks,
                                         std::shared_ptr<channels::ChannelsState> channels) {
  auto* companion_state = state.find<companions::CompanionsState>();
  auto* providers_state = state.find<providers::ProvidersState>();
  auto* shared = state.find<settings::Shared>();
  if (companion_state == nullptr || providers_state == nullptr || shared == nullptr)
    return fail("the start found no companions, providers or settings for a companion's removal");
  // The managed state lives until exit: the steps only borrow the usage store.
  std::shared_ptr<providers::UsageStore> usage(std::shared_ptr<void>(), &providers_state->usage);
  // The check-ins, queue and routines may be null here, which only changes or drops their step.
  // They are looked up now, so they have to be managed before this call.
  const RemovalStores stores{.tasks = std::move(tasks),
                             .usage = std::move(usage),
                             .checkins = state.find<checkins::CheckinsStore>(),
                             .queue = state.find<background::StartQueue>(),
                             .routines = state.find<routines::RoutinesStore>(),
                             .shared = shared};
  // Evaluated at each deletion, so the step works with the settings of that moment.
  auto settings = [shared] { return companions::companion_settings(shared->settings()); };
  auto steps = companion_removal_steps(std::move(chat), stores, std::move(channels), settings, &companion_state->store);
  auto& after_delete = companion_state->after_delete;
  // Inserted at the front, in their own order: a list holding x becomes a, b, x when the steps are
  // a and b.
  after_delete.insert(after_delete.begin(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  return ok();
}

}  // namespace qv::program
