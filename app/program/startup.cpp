#include "app/program/startup.h"
#include "app/program/tool_executors.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/approvals/commands.h"
#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/background/commands.h"
#include "app/background/start_queue.h"
#include "app/bots/browser_bots.h"
#include "app/checkins/store.h"
#include "app/channels/web/web_channels.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/registries.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/run_guard.h"
#include "app/core/files.h"
#include "app/core/json_requests.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/decision/catalog.h"
#include "app/decision/engine.h"
#include "app/decision/decision_stats.h"
#include "app/extension/modules.h"
#include "app/mcp/mcp_apps.h"
#include "app/shell/desktop/desktop.h"
#include "app/memory/memory.h"
#include "app/pages/pages.h"
#include "app/platform/autostart.h"
#include "app/platform/credentials.h"
#include "app/platform/dialogs.h"
#include "app/platform/memory.h"
#include "app/platform/process.h"
#include "app/platform/single_instance.h"
#include "app/program/accounts_wiring.h"
#include "app/program/checkins_wiring.h"
#include "app/program/command_areas.h"
#include "app/program/modules.h"
#include "app/program/lifecycle.h"
#include "app/program/panic.h"
#include "app/providers/commands/commands.h"
#include "app/providers/state.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/backup.h"
#include "app/settings/stored_keys.h"
#include "app/companions/settings_view.h"
#include "app/shared_memory/background.h"
#include "app/shared_memory/runtime.h"
#include "app/speech/diarization_worker.h"
#include "app/speech/system_audio.h"
#include "app/shell/interface/chat_queries.h"
#include "app/shell/interface/page_commands.h"
#include "app/async/main_loop.h"
#include "app/shell/workers/resource_commands.h"
#include "app/shell/workers/task_recovery.h"
#include "app/shell/workers/workers.h"
#include "app/shell/operations.h"
#include "app/shell/windows.h"
#include "app/vault/secure_login.h"

namespace qv::program {

// ---- Managed state ----

Result<void> manage_start_state(ipc::StateRegistry& state, const settings::Settings& loaded, AsyncRuntime* runtime,
                                settings::Credentials credentials, std::shared_ptr<decision::DecisionCatalog> catalog,
                                ipc::CommandRegistry* commands) {
  auto shared = std::make_shared<settings::Shared>(settings::clone_settings(loaded));
  if (auto r = state.manage(shared); !r) return r;
  // The store every area that keeps secrets reaches through the registry.
  if (auto r = state.manage(std::make_shared<settings::Credentials>(credentials)); !r) return r;
  auto sign_in_pending = std::make_shared<vault::SecureLoginPending>();
  if (auto r = state.manage(sign_in_pending); !r) return r;
  if (auto r = state.manage(std::make_shared<approvals::Pending>()); !r) return r;

  std::optional<Db> store;
  if (auto opened = memory::open_chat_store()) {
    store.emplace(std::move(*opened));
  } else {
    append_app_log(fmt::format("chat memory store unavailable: {}", opened.error().message));
  }
  // Its stored exchanges are restored by the chat's module, on the companions' connection.
  auto chat = std::make_shared<chat::Chat>(std::move(store));
  if (auto r = state.manage(chat); !r) return r;
  if (auto r = state.manage(std::make_shared<chat::ChatAbort>()); !r) return r;
  auto chat_commands = std::make_shared<chat::ChatCommandsState>();
  if (auto r = state.manage(chat_commands); !r) return r;
  auto tools_state = make_tools_state(chat, state.find<approvals::Pending>(), state.find<vault::SecureLoginPending>(),
                                      runtime);
  // The approval cards the tools' gate and the connector calls' gate share.
  if (auto r = state.manage(std::make_shared<approvals::ApprovalCards>()); !r) return r;
  if (auto r = state.manage(tools_state); !r) return r;
  if (auto r = state.manage(std::make_shared<background::BackgroundRegistries>()); !r) return r;
  if (auto r = state.manage(std::make_shared<background::BackgroundControls>()); !r) return r;
  // Before the modules: the page tools write to it.
  auto pages_store = std::make_shared<pages::PagesStore>();
  if (auto r = state.manage(pages_store); !r) return r;

  // The long-lived store connections, each owned here once.
  auto tasks = std::make_shared<background::TasksStore>();
  if (auto r = state.manage(tasks); !r) return r;

  auto channels_state = std::make_shared<channels::ChannelsState>(runtime, credentials);
  if (auto r = state.manage(channels_state); !r) return r;
  if (auto r = channels::web::add_web_channels(*channels_state); !r) return r;
  auto keys = std::make_shared<settings::StoredKeys>(credentials, providers::commands::provider_key_rows());
  if (auto r = state.manage(keys); !r) return r;

  // checkins.db's store, which the island, the raisers and the removal are given.
  if (auto r = manage_checkins(state); !r) return r;

  // A failed opening is carried by the Runtime and answered by every use; nothing is logged.
  auto shared_memory = std::make_shared<shared_memory::Runtime>(shared_memory::open_shared_memory_store());
  if (auto r = state.manage(shared_memory); !r) return r;
  if (auto r = state.manage(std::make_shared<shell::workers::ResourceState>()); !r) return r;
  if (auto r = state.manage(std::make_shared<shell::workers::WorkerStarts>()); !r) return r;
  if (auto r = state.manage(std::make_shared<shell::interface::PageBuilds>(pages_store)); !r) return r;
  if (auto r = state.manage(std::make_shared<background::StartQueue>(tasks)); !r) return r;
  // The one decision catalogue, which `loaded` was repaired with.
  if (!catalog) catalog = std::make_shared<decision::DecisionCatalog>();
  if (auto r = state.manage(std::move(catalog)); !r) return r;
  {
    ipc::CommandRegistry unserved;  // a start that serves no commands registers them here
    extension::Modules modules(state, commands != nullptr ? *commands : unserved, *tools_state->families,
                               chat_commands->observers, runtime);
    if (auto r = install_modules(modules); !r) return r;
  }
  if (auto r = add_companion_removal_steps(state, chat, tasks, channels_state); !r) return r;
  if (auto r = state.manage(std::make_shared<settings::Backups>()); !r) return r;
  if (auto r = state.manage(std::shared_ptr<platform::FileDialogs>(platform::open_file_dialogs())); !r) return r;
  if (auto r = shell::interface::manage_interface_state(state); !r) return r;
  return ok();
}

// ---- URI schemes ----

Result<ipc::SchemeRegistry> start_schemes(const shell::config::GeneratedContext& context, AsyncRuntime* runtime) {
  ipc::SchemeRegistry schemes;
  if (auto r = schemes.add("quonpage", pages::page_scheme(runtime)); !r) return std::move(r).error();
  if (auto r = schemes.add("quonmcpapp", mcp::mcp_app_scheme()); !r) return std::move(r).error();

  // The context lives for the whole run, so the handlers may keep a pointer to it.
  const auto* ctx = &context;
  auto front_end = [ctx](ipc::SchemeRequest request) -> Task<ipc::SchemeResponse> {
    auto served = shell::config::serve_embedded(*ctx, request.path);
    if (!served) co_return ipc::text_response(404, served.error().message);
    ipc::SchemeResponse out;
    out.content_type = served->content_type;
    out.body = std::move(served->body);
    if (!served->content_security_policy.empty())
      out.headers["content-security-policy"] = served->content_security_policy;
    co_return out;
  };
  if (auto r = schemes.add("app", front_end); !r) return std::move(r).error();

  auto asset = [ctx](ipc::SchemeRequest request) -> Task<ipc::SchemeResponse> {
    const auto& scope = ctx->config.security.asset_scope;
    auto file = shell::config::resolve_asset_url(scope, request.path);
    if (!file) co_return ipc::text_response(403, file.error().message);
    auto body = shell::config::read_asset_file(scope, file->string(), 64u * 1024 * 1024);
    if (!body) co_return ipc::text_response(403, body.error().message);
    ipc::SchemeResponse out;
    out.content_type = std::string(shell::config::content_type_for(file->string()));
    out.body = std::move(*body);
    co_return out;
  };
  if (auto r = schemes.add("asset", asset); !r) return std::move(r).error();
  return schemes;
}

// ---- Generated context ----

struct ContextBuild::Job {
  pthread_t thread{};
  bool joined = false;
  std::optional<shell::config::GeneratedContext> result;
};

namespace {

void* build_context_thread(void* arg) {
  pthread_setname_np(pthread_self(), "gen-context");
  auto* job = static_cast<ContextBuild::Job*>(arg);
  job->result.emplace(shell::config::build_generated_context(shell::config::embedded_front_end()));
  return nullptr;
}

}  // namespace

ContextBuild::ContextBuild() : job_(std::make_unique<Job>()) {
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  started = started && pthread_attr_setstacksize(&attr, kGeneratedContextStackBytes) == 0 &&
            pthread_create(&job_->thread, &attr, build_context_thread, job_.get()) == 0;
  pthread_attr_destroy(&attr);
  if (!started) panic("unable to create thread with 8MiB stack");
}

ContextBuild::~ContextBuild() {
  if (!job_->joined) pthread_join(job_->thread, nullptr);
}

shell::config::GeneratedContext ContextBuild::take() {
  if (!job_->joined) pthread_join(job_->thread, nullptr);
  job_->joined = true;
  return std::move(*job_->result);
}

// ---- Run events ----

namespace {

// A free coroutine, so the frame owns its arguments (a lambda's captures would die with it).
Task<void> close_and_signal(std::function<Task<void>()> close, std::shared_ptr<std::promise<void>> done) {
  co_await close();
  done->set_value();
}

// Stops every running bot browser; cannot fail and logs nothing.
Task<void> close_bot_browsers(bots::BrowserBots* browsers) {
  if (browsers != nullptr) browsers->close_all();
  co_return;
}

}  // namespace

bool on_run_event(AsyncRuntime& runtime, RunEvent event, std::function<Task<void>()> close,
                  std::chrono::milliseconds bound) {
  if (event != RunEvent::exit || !close) return true;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime.spawn(close_and_signal(std::move(close), done), "closing the bot browsers at exit");
  if (finished.wait_for(bound) == std::future_status::ready) return true;
  // A browser that does not stop must not keep the program from ending.
  log_line("bot browsers still closing after {} ms; exiting without them", bound.count());
  return false;
}

// ---- Setup ----

void pause_running_goals(chat::Chat& chat) {
  if (!chat.store.is_open()) return;
  // The goal store lives in memory.db; a file without goals has nothing to pause.
  if (auto r = chat.store.pause_running_goals(); !r) log_line("ui  goals not paused: {}", r.error().message);
}

namespace {

// Start work that reads files or stores, run on the blocking pool so the start is ready sooner.
void run_off_the_start(AsyncRuntime& runtime, std::function<void()> work, const char* what) {
  runtime.spawn(
      [](AsyncRuntime& runtime, std::function<void()> work) -> Task<void> {
        co_await runtime.run_blocking(std::move(work));
      }(runtime, std::move(work)),
      what);
}

}  // namespace

void start_enabled_channels(const AppHandle& app) {
  auto* channels = app.state ? app.state->find<channels::ChannelsState>() : nullptr;
  if (channels == nullptr || app.runtime == nullptr) return;
  run_off_the_start(
      *app.runtime,
      [channels] {
        auto listed = channels::list_channel_connections(*channels);
        if (!listed) return;
        for (const auto& connection : *listed)
          if (connection.enabled) channels::start_channel(*channels, connection.id);
      },
      "starting the channel connections");
}

bool stop_event_producers(ipc::StateRegistry& state, std::chrono::milliseconds bound) {
  // The capture's worker also records into the meeting's track: it ends here, the track
  // and the drafts stay as they are.
  if (auto* capture = state.find<speech::SystemAudioCapture>()) capture->reset();
  return speech::stop_every_diarization(bound);
}

void StartedParts::stop() {
  while (!running.empty()) running.pop_back();
}

Result<void> setup_app(const SetupInputs& inputs, StartedParts& started) {
  const AppHandle& app = inputs.app;
  if (auto* pages_store = app.state->find<pages::PagesStore>()) pages::fail_pages_cut_off(*pages_store);
  if (auto* chat = app.state->find<chat::Chat>()) pause_running_goals(*chat);
  // The areas' steps the recovery needs (the background tasks' and the routines' wiring), in
  // the order they were installed; then the recovery of the tasks an earlier run left.
  auto* module_starts = app.state->find<extension::ModuleStarts>();
  if (module_starts == nullptr) return fail("the start found no installed modules");
  const extension::StartContext start{.state = app.state, .events = app.events, .runtime = app.runtime};
  if (auto r = module_starts->run(start, started.running, extension::StartPhase::before_recovery); !r) return r;
  auto* recovery = app.state->find<shell::workers::RecoveryServices>();
  if (recovery == nullptr) return fail("the start found no recovery of background tasks");
  if (auto* tasks = app.state->find<background::TasksStore>()) shell::workers::recover_background_tasks(*tasks, *recovery);

  shell::workers::WorkerContext workers{.runtime = app.runtime, .events = app.events, .state = app.state};
  workers.starts = app.state->find<shell::workers::WorkerStarts>();
  workers.backups = app.state->find<settings::Backups>();
  workers.update.last = app.state->find<shell::update::LastUpdate>();
  auto running_workers = shell::workers::start_long_lived_workers(std::move(workers));
  if (!running_workers) return std::move(running_workers).error();
  started.running.push_back(std::shared_ptr<void>(std::move(*running_workers)));

  // The tray, the run-time windows, the stealth restore, the island, the cursor poll and the
  // shortcuts; the tray or a window other than settings failing stops the start.
  shell::desktop::DesktopStartOptions desktop_options = inputs.desktop;
  auto desktop = shell::desktop::start_desktop(*app.state, *app.runtime, *app.loop, *app.events, nullptr, nullptr,
                                        std::move(desktop_options));
  if (!desktop) return std::move(desktop).error();
  started.running.push_back(std::shared_ptr<void>(std::move(*desktop)));

  // Written once the windows are up, before the hook program, the relay and the channels,
  // so what those say comes after it in the log.
  append_app_log("--- Quonvelli 0.1.1 started ---");
  // The hook program is in place before the relay listens (an area's start step), so an agent
  // that reaches the relay finds the installed copy its entries name.
  (void)shell::workers::install_hook_program();
  // The other areas' own start steps, in the order they were installed.
  if (auto r = module_starts->run(start, started.running, extension::StartPhase::after_windows); !r) return r;

  if (auto* shared_memory = app.state->find<shared_memory::Runtime>())
    app.runtime->spawn(shared_memory::run_shared_memory_runtime(*shared_memory, app.events, *app.runtime),
                       "the shared-memory runtime");

  start_enabled_channels(app);
  return ok();
}

// ---- The whole start ----

namespace {

// Watches SIGINT and SIGTERM on a thread of its own: the runtime's one I/O thread may be deep
// in reading a caller's request, and the stop ends that reading instead of waiting for it.
class StopSignals {
 public:
  explicit StopSignals(MainLoop& loop) : signals_(io_, SIGINT, SIGTERM) {
    signals_.async_wait([&loop](const boost::system::error_code& ec, int) {
      if (ec) return;
      stop_reading_requests();
      loop.quit();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    asio::post(io_, [this] { signals_.cancel(); });
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::signal_set signals_;
  std::thread thread_;
};

int fail_start(const std::string& sentence) {
  log_line("ui  start failed: {}", sentence);
  std::fprintf(stderr, "quonvelli: %s\n", sentence.c_str());
  return 1;
}

}  // namespace

int run() {
  // Two allocator pools serve every thread: with one per thread, what each thread's turns
  // freed stays resident in its own pool; two keep turns as fast as one per thread.
  platform::limit_allocator_arenas(2);
  platform::serve_blocks_from_pools(4u * 1024 * 1024);
  install_panic_log_hook();
  platform::install_process_job();
  // Stores, backups, caches and the inbox are the person's own: none of it for other users.
  platform::keep_created_files_private();

  MainLoop loop;
  auto windows = std::make_shared<shell::Windows>();
  // The IPC exists only once the shell is built; a second launch before that is dropped.
  auto emitter = std::make_shared<std::atomic<ipc::EventSink*>>(nullptr);

  // Claimed before the repairs: a second launch must not touch the stores of the running one.
  // Claimed with its stores, whatever the socket folder of another start may be.
  (void)create_private_dirs(app_data_dir());
  (void)create_private_dirs(local_app_dir());
  platform::SingleInstanceOptions instance;
  instance.data_dir = app_data_dir();
  auto claim = platform::claim_single_instance(
      "show-island",
      [&loop, emitter](std::string) {
        loop.post([emitter] {
          if (auto* sink = emitter->load()) sink->emit_to("island", "tray", Json("open"));
        });
      },
      instance);
  if (!claim) return fail_start(claim.error().message);
  if (!claim->first()) return 0;
  // Built beside the rest of the start: it reads only the embedded front end.
  ContextBuild context_build;

  // Keys and tokens live in the desktop's secret service; the areas that keep secrets are
  // handed this store.
  std::shared_ptr<platform::CredentialStore> credentials = platform::open_credential_store();

  // A save cut off by a kill leaves its temporary file; nothing else writes settings yet.
  remove_stale_temporaries(settings::settings_path());
  // Before any store is opened: a restore cut off by the last exit is finished (or undone).
  settings::finish_cut_off_restore();
  settings::clear_cut_off_copies();

  // The live record's decision routes are repaired against the decision catalogue, the one
  // the program keeps as managed state.
  auto catalog = std::make_shared<decision::DecisionCatalog>();
  const settings::Settings loaded = settings::load_settings(*catalog->refs());

  // Declared before the state so that what the state holds (HTTP clients, timers) goes first.
  // One I/O thread serves the loopback server, the provider streams and the turns; what
  // blocks goes to the blocking pool. A second one only handed the same work back and forth:
  // a turn woke threads 27 times instead of 17, and spent more CPU on it.
  AsyncRuntime runtime(1, 4);
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  if (auto r = manage_start_state(state, loaded, &runtime, settings::Credentials(credentials), std::move(catalog),
                                  &commands);
      !r)
    return fail_start(r.error().message);
  if (auto r = state.manage(windows); !r) return fail_start(r.error().message);
  // The loop lives on this stack for the whole run; the registry only lends it out.
  if (auto r = state.manage(std::shared_ptr<MainLoop>(&loop, [](MainLoop*) {})); !r)
    return fail_start(r.error().message);

  const shell::config::GeneratedContext context = context_build.take();
  auto schemes = start_schemes(context, &runtime);
  if (!schemes) return fail_start(schemes.error().message);

  if (auto registered = register_all_commands(commands); !registered) return fail_start(registered.error().message);

  auto port = ipc::shell_port_from_env();
  if (!port) return fail_start(port.error().message);

  if (auto r = manage_sign_in_browser(state); !r) return fail_start(r.error().message);
  // The registry keeps the providers' state until exit; the commands' state only borrows it.
  auto* kept = state.find<providers::ProvidersState>();
  if (auto r = providers::commands::manage_providers_commands_state(
          state, runtime, credentials, std::shared_ptr<providers::ProvidersState>(kept, [](providers::ProvidersState*) {}));
      !r)
    return fail_start(r.error().message);
  wire_accounts(state);
  StopSignals signals(loop);

  ipc::IpcOptions options;
  options.port = *port;
  ipc::IpcServer* sink = nullptr;
  shell::ShellOperationContext operations{.context = &context, .events = nullptr, .windows = windows.get()};
  shell::ShellOperationAnswers shell_answers(operations);
  options.shell_operations = &shell_answers;
  auto ipc = ipc::IpcServer::start(runtime, commands, state, std::move(options), std::move(*schemes));
  if (!ipc) panic(fmt::format("error while building Quonvelli: {}", ipc.error().message));
  sink = ipc->get();
  operations.events = sink;

  const auto shell_json = ipc::shell_json_path();
  std::optional<std::string> start_failure;
  const SetupInputs setup{.app = {.state = &state, .events = sink, .runtime = &runtime, .loop = &loop},
                          .screen = loaded.screen,
                          .stealth_mode = loaded.stealth_mode,
                          .island_visible = loaded.island_visible,
                          .desktop = {}};
  StartedParts started;
  loop.post([&setup, &started, &start_failure, &shell_json, &loop, emitter, sink] {
    if (auto r = setup_app(setup, started); !r) panic(fmt::format("Failed to setup app: {}", r.error().message));
    emitter->store(sink);
    // Windows find the program through shell.json, so it is written only once setup is done:
    // no command can reach a state that setup has not finished preparing.
    if (auto written = ipc::write_shell_json(shell_json, sink->shell_info()); !written) {
      start_failure = written.error().message;
      loop.quit();
      return;
    }
    // Say where the windows find the program and where its log goes, to a terminal and to a
    // redirected standard error alike.
    std::fprintf(stderr, "quonvelli: serving on 127.0.0.1:%u, see %s; log: %s\n",
                 static_cast<unsigned>(sink->port()), shell_json.c_str(), app_log_path().c_str());
    // Start-up code and its freed memory would stay resident for the whole run; the program at
    // rest needs little of either.
    platform::release_code_pages();
    platform::return_free_memory();
  });

  loop.run();
  // However the stop came, no caller's request holds it.
  stop_reading_requests();

  // A keyring prompt nobody answers must not hold the stop: its call ends now.
  platform::end_credential_calls();
  on_run_event(runtime, RunEvent::exit, [&state] { return close_bot_browsers(state.find<bots::BrowserBots>()); });
  emitter->store(nullptr);
  started.stop();
  const bool producers_stopped = stop_event_producers(state, kTaskStopBound);
  // Running commands and turns are cancelled and unwind while the state they use still exists.
  const bool tasks_ended = runtime.cancel_tasks(kTaskStopBound);
  // Background runs use the state from threads of their own. Closing their queue waits for
  // every run to be inside its turn; a turn still going when the runtime stops keeps its
  // state alive by ending without destructors, like the tasks above.
  bool runs_settled = true;
  if (auto* starts = state.find<background::StartQueue>())
    runs_settled = starts->close(kTaskStopBound) && starts->runners_in_turns() == 0;
  sink->stop();
  std::error_code ignored;
  std::filesystem::remove(shell_json, ignored);
  runtime.stop();
  if (!tasks_ended || !runs_settled || !producers_stopped) {
    // Their frames would be destroyed after the state they point to: end without destructors.
    if (!producers_stopped) log_line("ui  a diarizer was still running after {} ms at exit", kTaskStopBound.count());
    if (!tasks_ended)
      log_line("ui  {} tasks still running after {} ms at exit", runtime.running_tasks(), kTaskStopBound.count());
    if (!runs_settled) log_line("ui  background tasks were still running at exit; they run again at the next start");
    std::quick_exit(0);
  }
  if (start_failure) return fail_start(*start_failure);
  return 0;
}

}  // namespace qv::program
