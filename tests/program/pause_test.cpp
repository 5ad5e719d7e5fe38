// The tray's pause of every companion in the program as setup wires it: one routine for the
// tray and the windows, which saves the flag, stops the running turns and the background
// tasks, relabels the tray and tells every window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/async/main_loop.h"
#include "app/async/runtime.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/run_guard.h"
#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "app/program/startup.h"
#include "app/providers/commands/commands.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/desktop/tray.h"
#include "app/shell/windows.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::program {
namespace {

// Builds a task row whose title is its id. The id is moved into the row first, so the later lines
// read t.id and not the emptied parameter. created_at sets the order the cancelling is expected to
// follow.
background::BackgroundTask task(std::string id, std::string status, std::int64_t created_at) {
  background::BackgroundTask t;
  t.id = std::move(id);
  t.companion_id = "quon";
  t.parent_key = "quon:main";
  t.conversation_id = "c-1";
  t.child_key = "task:" + t.id;
  t.title = t.id;
  t.prompt = "Watch the oven timer";
  t.status = std::move(status);
  t.created_at = created_at;
  t.updated_at = created_at;
  return t;
}

// The parts of a started program that the pause touches, wired by the real setup_app. The
// constructor prepares the state, and start() must be called before the desktop is looked up.
struct PausingProgram {
  PausingProgram() : runtime(2, 1) {
    EXPECT_TRUE(manage_start_state(state, settings::default_settings(), &runtime).ok());
    EXPECT_TRUE(state.manage(std::make_shared<shell::Windows>()).ok());
    // As the start does before setup: the chat path the background tasks are wired through.
    auto* kept = state.find<providers::ProvidersState>();
    // The registry goes on owning the providers state. The shared pointer has a deleter that does
    // nothing, so letting it go frees nothing a second time.
    EXPECT_TRUE(providers::commands::manage_providers_commands_state(
                    state, runtime, nullptr,
                    std::shared_ptr<providers::ProvidersState>(kept, [](providers::ProvidersState*) {}))
                    .ok());
  }
  // The started parts stop while the runtime they work on still runs; the runtime stops after
  // them, and only then are the members destroyed.
  ~PausingProgram() {
    started.stop();
    runtime.stop();
  }
  Result<void> start() {
    SetupInputs inputs{.app = {.state = &state, .events = &events, .runtime = &runtime, .loop = &loop}};
    inputs.desktop.x_display = ":987";  // no X server: no displays, no shortcuts
    inputs.desktop.start_cursor_poll = false;
    return setup_app(inputs, started);
  }
  // The two event kinds a pause sends, in the order they came, each with the first character of
  // its payload: "{" for the settings object, "t" for true and "f" for false.
  std::vector<std::string> event_names() {
    std::lock_guard lock(events.mu);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events.events)
      if (name == "settings-changed" || name == "paused-all") out.push_back(name + "=" + payload.dump().substr(0, 1));
    return out;
  }
  std::vector<Json> payloads(std::string_view name) {
    std::lock_guard lock(events.mu);
    std::vector<Json> out;
    for (const auto& [n, payload] : events.events)
      if (n == name) out.push_back(payload);
    return out;
  }

  // Members are built from top to bottom and destroyed the other way round, so the temporary
  // folders exist before everything else and go last.
  test::TempAppDirs dirs;
  AsyncRuntime runtime;
  MainLoop loop;
  test::RecordingSink events;
  ipc::StateRegistry state;
  StartedParts started;
};

TEST(PauseEverything, TheTrayStopsTurnsAndTasksRelabelsItselfAndTellsEveryWindow) {
  PausingProgram app;
  ASSERT_TRUE(app.start().ok());
  auto* desktop = app.state.find<shell::desktop::Desktop>();
  auto* queue = app.state.find<background::StartQueue>();
  auto* abort = app.state.find<chat::ChatAbort>();
  // find gives a pointer, so a part that setup did not register stops the test here and not at its
  // first use.
  ASSERT_TRUE(desktop && queue && abort);
  // Finished and paused tasks are not active; the queued and scheduled ones are.
  for (const auto& t : {task("t-queued", "queued", 1), task("t-scheduled", "scheduled", 2),
                        task("t-done", "completed", 3), task("t-paused", "paused", 4)})
    ASSERT_TRUE(queue->tasks().use([&](Db& db) { return background::insert_background_task(db, t); }).ok());
  // The guard is kept in a variable because a temporary would be destroyed at the end of this
  // line, and the turn has to be still running when the tray is clicked.
  chat::ChatRunGuard running = chat::start_chat_run(*abort, app.events, "quon", "custom", "c-1");
  ASSERT_EQ(desktop->tray().label("pause-all"), "Pause companions");

  // The same menu id is used for both clicks: this one pauses and the one further down resumes.
  shell::desktop::handle_tray_menu(*desktop, "pause-all");
  EXPECT_TRUE(app.state.find<settings::Shared>()->settings().paused_all);
  // Read from the disk again, so the flag is shown to be saved and not only changed in the shared
  // settings above.
  EXPECT_TRUE(settings::load_settings().paused_all);
  EXPECT_EQ(desktop->tray().label("pause-all"), "Resume companions");
  EXPECT_TRUE(abort->stop.requested()) << "the running turn was told to stop";
  struct Expect {
    std::string id, status;
    std::optional<std::string> detail;
  };
  // The two tasks that were not active keep their status and get no detail, so the pause left
  // their rows as they were.
  const std::vector<Expect> expected = {{"t-queued", "cancelled", "Cancelled by the user."},
                                        {"t-scheduled", "cancelled", "Cancelled by the user."},
                                        {"t-done", "completed", std::nullopt},
                                        {"t-paused", "paused", std::nullopt}};
  for (const auto& e : expected) {
    auto row = background::load_background_task(queue->tasks(), e.id);
    ASSERT_TRUE(row.ok()) << e.id;
    EXPECT_EQ(row->status, e.status) << e.id;
    EXPECT_EQ(row->detail, e.detail) << e.id;
  }
  // Oldest first.
  std::vector<std::string> cancelled;
  // Changes to other states are passed over; only the announcements of a cancelled task count
  // towards the order.
  for (const auto& p : app.payloads("background-task-changed"))
    if (p["task"].value("status", "") == "cancelled") cancelled.push_back(p["task"].value("id", ""));
  EXPECT_EQ(cancelled, (std::vector<std::string>{"t-queued", "t-scheduled"}));

  shell::desktop::handle_tray_menu(*desktop, "pause-all");
  EXPECT_FALSE(app.state.find<settings::Shared>()->settings().paused_all);
  EXPECT_EQ(desktop->tray().label("pause-all"), "Pause companions");
  // For each click the changed settings are announced before the pause flag: first the pair for
  // on, then the pair for off.
  EXPECT_EQ(app.event_names(),
            (std::vector<std::string>{"settings-changed={", "paused-all=t", "settings-changed={", "paused-all=f"}));
  auto log = read_file(local_app_dir() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  const auto on = log->find("ui  pause everything on");
  const auto off = log->find("ui  pause everything off");
  // npos is the largest value, so a missing "off" line would pass the order check below; both
  // lines are therefore checked for first.
  EXPECT_NE(on, std::string::npos);
  EXPECT_NE(off, std::string::npos);
  EXPECT_LT(on, off);
}

TEST(PauseEverything, AFailedSaveFromTheTrayChangesNothingAndIsLogged) {
  PausingProgram app;
  ASSERT_TRUE(app.start().ok());
  auto* desktop = app.state.find<shell::desktop::Desktop>();
  ASSERT_NE(desktop, nullptr);
  // A folder where the settings file goes cannot be written over.
  std::filesystem::remove(settings::settings_path());
  // The saved file had to be removed first, because a folder cannot be created over it. The inner
  // folder keeps this one from being empty.
  std::filesystem::create_directories(settings::settings_path() / "blocked");
  {
    std::lock_guard lock(app.events.mu);
    // Setup may have sent events of its own; after this, whatever is recorded comes from the
    // click.
    app.events.events.clear();
  }
  shell::desktop::handle_tray_menu(*desktop, "pause-all");
  // The shared flag, the label and the events all stay as they were, so the save has to succeed
  // before the rest of the pause is carried out.
  EXPECT_FALSE(app.state.find<settings::Shared>()->settings().paused_all);
  EXPECT_EQ(desktop->tray().label("pause-all"), "Pause companions");
  EXPECT_TRUE(app.event_names().empty());
  auto log = read_file(local_app_dir() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  pause everything not saved: "), std::string::npos);
  // The line for a finished pause must be absent too, or the log would claim a change that was not
  // kept.
  EXPECT_EQ(log->find("ui  pause everything on"), std::string::npos);
}

}  // namespace
}  // namespace qv::program
