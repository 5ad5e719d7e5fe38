#include "app/program/background_wiring.h"

#include <chrono>

#include "app/async/runtime.h"
#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/runner.h"
#include "app/background/start_queue.h"
#include "app/background/watchdog.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/delegate.h"
#include "app/chat/goal_pause.h"
#include "app/chat/run_guard.h"
#include "app/chat/system_text.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/providers/commands/commands.h"
#include "app/settings/settings.h"

namespace qv::program {
namespace {

chat::ChatApp* chat_app_of(const AppHandle& app) {
  auto* shared = app.state->find<settings::Shared>();
  auto* chat = app.state->find<chat::Chat>();
  auto* abort = app.state->find<chat::ChatAbort>();
  auto* commands = app.state->find<chat::ChatCommandsState>();
  auto* providers = app.state->find<providers::commands::ProvidersCommandsState>();
  if (!shared || !chat || !abort || !commands || !providers || !app.runtime || !app.events) return nullptr;
  return &commands->app(*app.state, *app.events, *app.runtime, *shared, *chat, *abort, *providers);
}

background::StartServices start_events(ipc::EventSink* events) {
  background::StartServices s;
  s.task_changed = [events](const background::BackgroundTask& t) { background::emit_background_task_changed(*events, t); };
  s.progress = [events](const OrderedJson& entry) { events->emit_all("chat-progress", entry); };
  return s;
}

Task<void> watchdog_loop(background::WatchdogServices services) {
  for (;;) {
    co_await sleep_for(std::chrono::milliseconds(background::kWatchdogPeriodMs));
    background::watchdog_check(services, static_cast<std::int64_t>(now_unix_ms()));
  }
}

}  // namespace

Result<void> manage_background_registries(ipc::StateRegistry& state) {
  return state.manage(std::make_shared<background::BackgroundRegistries>());
}

void wire_background_tasks(const AppHandle& app, shell::workers::RecoveryServices& recovery) {
  auto* queue = app.state->find<background::StartQueue>();
  auto* registries = app.state->find<background::BackgroundRegistries>();
  auto* controls_state = app.state->find<background::BackgroundControls>();
  chat::ChatApp* chat_app = chat_app_of(app);
  if (!queue || !registries || !chat_app) return;
  queue->set_default_services(start_events(app.events));

  auto prepare = [chat_app](const background::BackgroundTask& task) -> Result<background::RunRequest> {
    return chat::background_run_request(*chat_app, task.id);
  };
  if (controls_state != nullptr) {
    controls_state->services = [queue, registries, chat_app, prepare](ipc::EventSink& events) {
      background::TaskControlServices s;
      s.queue = queue;
      s.pauses = &registries->pauses;
      s.start = start_events(&events);
      s.task_changed = s.start.task_changed;
      s.record_status = [&events](const background::BackgroundTask& t, std::string_view phase, std::string_view text) {
        events.emit_all("chat-progress", background::background_progress_entry(
                                             t, phase, text, static_cast<std::int64_t>(now_unix_ms())));
      };
      s.put_waiting_text = [chat = chat_app->chat](std::string key, std::string text, std::uint64_t now) {
        chat->threads.put_waiting_text(key, chat::WaitingText{"", std::move(text), now});
      };
      s.prepare_run = prepare;
      s.pause_goal = [chat = chat_app->chat, queue, &events](const background::BackgroundTask& stopped) {
        chat::pause_goal_after_stop(*chat, &events, stopped.conversation_id, chat::background_work_alive(queue->tasks()));
      };
      s.paused_all = [] { return settings::load_settings().paused_all; };
      s.log = [](std::string_view line) { append_app_log(line); };
      return s;
    };
  }
  recovery.started_in_this_run = [queue](const background::BackgroundTask& task) { return queue->knows(task.id); };
  recovery.prepare_run = [chat_app, queue](const background::BackgroundTask& task,
                                           const std::string&) -> Result<std::function<void()>> {
    return std::function<void()>([chat_app, queue, id = task.id] {
      queue->store_run_request(id, chat::background_run_request(*chat_app, id));
      background::start_queued_background_tasks(*queue, {});
    });
  };
}

void start_background_watchdog(const AppHandle& app) {
  auto* queue = app.state->find<background::StartQueue>();
  auto* registries = app.state->find<background::BackgroundRegistries>();
  auto* chat = app.state->find<chat::Chat>();
  if (!queue || !registries || !chat || !app.runtime) return;
  background::WatchdogServices s;
  s.queue = queue;
  s.registries = registries;
  s.message_count = [chat](const std::string& key) { return chat::provider_messages_for_thread(*chat, key).size(); };
  s.log = [](std::string_view line) { append_app_log(line); };
  app.runtime->spawn(watchdog_loop(std::move(s)), "the background watchdog");
}

}  // namespace qv::program
