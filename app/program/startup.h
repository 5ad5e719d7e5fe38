#pragma once
// The program's start: `run` takes the process from its entry to the shell's event loop and
// out again. The order is fixed: panic hook, child-process job, single instance, settings,
// the managed state (Shared, Pending, Chat with its stored history, ChatAbort, Runtime, then
// the areas' modules), the URI
// schemes, the command handler, the generated context on its own 8 MiB thread, the shell (IPC
// and shell.json), the setup step on the event loop (with the modules' start steps), and at
// exit the bounded wait for the bot browsers.
//
// Thread safety: `run` is for the main thread; the pieces it calls are described with them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/program/app_handle.h"
#include "app/settings/credentials.h"
#include "app/settings/settings.h"
#include "app/shell/config/config.h"
#include "app/shell/desktop/start.h"
#include "app/ipc/server.h"
#include "app/ipc/state.h"

namespace qv::chat {
struct Chat;
}

namespace qv::pages {
class PagesStore;
}

namespace qv::decision {
class DecisionCatalog;
}

namespace qv::program {

// ---- Managed state ----

// Creates and registers the managed state in its order: Shared (a copy of `loaded`), Pending,
// Chat (with the chat store when it opened, each thread's history read on its first use;
// "chat memory store unavailable: {}" logged otherwise), ChatAbort, the channels' live
// registries (their runners on `runtime`; none start without one), and Runtime around the
// shared-memory store's opening. The stored keys and the channels keep their secrets in
// `credentials`, which is managed too. `catalog` is the decision model catalogue `loaded` was
// repaired with; none: a new one is managed. Then every area's module installs
// (`install_modules`), registering its commands in `commands` (none: a start that serves no
// commands; they are dropped); a module missing a piece fails the start with the piece named.
// The companions' module repairs the exchanges and group runs an earlier exit cut off, on the
// connection the run keeps; the meetings' seeds the transcript state from the settings.
Result<void> manage_start_state(ipc::StateRegistry& state, const settings::Settings& loaded,
                                AsyncRuntime* runtime = nullptr,
                                settings::Credentials credentials = settings::Credentials(),
                                std::shared_ptr<decision::DecisionCatalog> catalog = nullptr,
                                ipc::CommandRegistry* commands = nullptr);

// Starts every enabled channel connection once, in listing order; a listing that fails
// starts none. Runs on the runtime's blocking pool.
void start_enabled_channels(const AppHandle& app);

// At exit, before the event sink goes: ends the system-audio capture and every diarizer,
// which emit from threads of their own. False when a diarizer still runs after `bound`.
bool stop_event_producers(ipc::StateRegistry& state, std::chrono::milliseconds bound);

// ---- URI schemes ----

// `quonpage`, `quonmcpapp`, then the shell's own two: "app" (the embedded front end, pages
// with their content-security policy) and "asset" (local files inside the asset scope).
// `quonpage` reads the page store on `runtime`'s blocking pool.
Result<ipc::SchemeRegistry> start_schemes(const shell::config::GeneratedContext& context, AsyncRuntime* runtime);

// ---- Generated context ----

inline constexpr std::size_t kGeneratedContextStackBytes = 8u * 1024 * 1024;

// Builds the generated context on a thread of its own with an 8 MiB stack, begun with the
// object so the start goes on beside it; `take` joins it, and so does an object never taken.
// The thread cannot be made: panic "unable to create thread with 8MiB stack".
class ContextBuild {
 public:
  ContextBuild();
  ContextBuild(const ContextBuild&) = delete;
  ContextBuild& operator=(const ContextBuild&) = delete;
  ~ContextBuild();
  shell::config::GeneratedContext take();

  struct Job;  // the thread and what it built

 private:
  std::unique_ptr<Job> job_;
};

// ---- Run events ----

enum class RunEvent { ready, exit_requested, exit, window, other };

// How long the exit waits for the bot browsers to close before the process goes on.
inline constexpr std::chrono::milliseconds kBotBrowserExitWait{5000};

// How long the exit waits for cancelled commands and turns to unwind.
inline constexpr std::chrono::milliseconds kTaskStopBound{5000};

// On `exit`, runs `close` (the bot browsers' shutdown) on the runtime and blocks the calling
// thread until it finished or `bound` passed; every other event passes untouched. True when
// nothing was left waiting.
bool on_run_event(AsyncRuntime& runtime, RunEvent event, std::function<Task<void>()> close,
                  std::chrono::milliseconds bound = kBotBrowserExitWait);

// ---- Setup ----

// What the setup step takes from the start: the settings loaded at start, not later changes.
struct SetupInputs {
  AppHandle app;
  std::string screen = "primary";
  bool stealth_mode = false;
  bool island_visible = true;
  // The desktop's display source and switches; tests give a scripted one.
  shell::desktop::DesktopStartOptions desktop;
};

// What the setup step started and what keeps it running: the worker threads, the desktop
// (tray, run-time windows, shortcuts, cursor poll). `stop` ends them, newest first; call it
// before the runtime and the loop go away.
struct StartedParts {
  std::vector<std::shared_ptr<void>> running;
  void stop();
  ~StartedParts() { stop(); }
};

// The setup step, run once on the event loop before any command is served. A failure stops
// the start with the panic "Failed to setup app: {}". `app` must be complete (state, events,
// runtime, loop).
Result<void> setup_app(const SetupInputs& inputs, StartedParts& started);

// Goals still active are paused with a note to review them, on the chat store's connection.
void pause_running_goals(chat::Chat& chat);

// ---- The whole start ----

// The program: returns the process's exit status.
int run();

}  // namespace qv::program
