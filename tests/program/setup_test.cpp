// The setup step's own work, the managed state at start, and the bounded exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/approvals/pending.h"
#include "app/background/registries.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/run_guard.h"
#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "app/decision/catalog.h"
#include "app/decision/engine.h"
#include "app/meetings/live_assist.h"
#include "app/meetings/summary_model.h"
#include "app/meetings/transcript_windows.h"
#include "app/meetings/transcript_state.h"
#include "app/memory/memory.h"
#include "app/pages/pages.h"
#include "app/bots/browser_bots.h"
#include "app/bots/device_uses.h"
#include "app/chat/answer.h"
#include "app/chat/commands.h"
#include "app/checkins/island.h"
#include "app/companions/store.h"
#include "app/providers/commands/commands.h"
#include "app/providers/state.h"
#include "app/routines/runs.h"
#include "app/routines/store.h"
#include "app/platform/credentials.h"
#include "app/settings/stored_keys.h"
#include "app/program/startup.h"
#include "app/program/modules.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/rooms/run_state.h"
#include "app/skills/store.h"
#include "app/shared_memory/runtime.h"
#include "app/async/main_loop.h"
#include "app/shell/update/update.h"
#include "app/shell/windows.h"
#include "app/shell/interface/ports.h"
#include "app/shell/workers/resource_commands.h"
#include "app/shell/workers/task_recovery.h"
#include "app/tools/tools.h"
#include "app/chat/conversation_commands.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::program {
namespace {

using namespace std::chrono_literals;

// The registry is left empty, so the call finds nothing in it that could put the question to a
// person. It must come back with an error that names the address, neither opening it nor waiting
// for an answer.
TEST(PrivateAddressApproval, WithoutAnApprovalGateTheAddressIsRefused) {
  AsyncRuntime runtime(2, 1);
  ipc::StateRegistry state;
  test::RecordingSink events;
  // Each call starts the coroutine on the runtime's io context and blocks this thread on the
  // future until it finishes. The state and events captured by reference are therefore still alive
  // for the whole call.
  auto ask = [&](std::string origin) {
    return asio::co_spawn(runtime.io(), bots::approve_private_address(state, events, std::move(origin)),
                          asio::use_future)
        .get();
  };
  auto refused = ask("http://192.168.1.20:8080");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "The bot may not open http://192.168.1.20:8080: local addresses need your approval, which is not "
            "available yet.");
  // A host name is refused just like a numeric address, and the message repeats the origin as it
  // was passed, scheme and port included.
  auto local = ask("http://localhost:3000");
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().message,
            "The bot may not open http://localhost:3000: local addresses need your approval, which is not available "
            "yet.");
}

// Three outcomes of on_run_event are covered: an exit whose closing work finishes in time gives
// true, an event other than exit gives true without running the work, and an exit whose work
// outlasts the limit gives false.
TEST(RunEvents, TheExitWaitsForTheBrowsersButOnlyForABoundedTime) {
  AsyncRuntime runtime(2, 1);
  bool closed = false;
  // A lambda coroutine keeps its captures in the closure object, not in the coroutine frame, so
  // the closure has to outlive the run. Naming it here, instead of passing a temporary, ties its
  // life to the test.
  auto quick = [&]() -> Task<void> {
    closed = true;
    co_return;
  };
  // The flag is read straight after the call with no other synchronisation, which works because a
  // true result means the coroutine has already finished.
  EXPECT_TRUE(on_run_event(runtime, RunEvent::exit, quick, 2s));
  EXPECT_TRUE(closed);

  // Other events never start the shutdown.
  bool touched = false;
  auto mark = [&]() -> Task<void> {
    touched = true;
    co_return;
  };
  // True here means there was nothing to wait for; the flag checked afterwards shows that the
  // coroutine body never ran.
  EXPECT_TRUE(on_run_event(runtime, RunEvent::exit_requested, mark, 2s));
  EXPECT_TRUE(on_run_event(runtime, RunEvent::window, mark, 2s));
  EXPECT_FALSE(touched);

  // Redirects the app folders before the exit that runs out of time, because that call writes the
  // log line read below.
  test::TempAppDirs dirs;
  // Sleeps for an hour, far past any limit used here, to stand for a browser that does not close.
  // It captures nothing, so its frame does not depend on the closure.
  auto never = []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(on_run_event(runtime, RunEvent::exit, never, 50ms));
  // The limit is 50 ms but the check allows 2 s: a slow machine still passes, while a wait for the
  // whole sleep would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto log = read_file(local_app_dir() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("bot browsers still closing after 50 ms; exiting without them"), std::string::npos);
  // The hour-long sleep is still pending at this point, so the runtime is stopped instead of being
  // left to wait for it.
  runtime.stop();
}

// Follows three goals through the repair: both active ones become paused and have their note
// replaced, and the finished one keeps its status and its note.
TEST(SetupRecovery, ActiveGoalsArePausedWithTheNote) {
  test::TempAppDirs dirs;
  // SQLite creates a missing database file but not a missing folder, so the folder has to exist
  // before the file is opened.
  std::filesystem::create_directories(app_data_dir());
  {
    auto db = Db::open(app_data_dir() / "memory.db");
    ASSERT_TRUE(db.ok());
    // g1 and g3 share conversation c1 but differ in status, so a repair that went by conversation
    // would wrongly pause g3. g2 starts with the note 'x' to show that an earlier note is
    // overwritten.
    ASSERT_TRUE(db->exec("CREATE TABLE goals (id TEXT PRIMARY KEY, conversation_id TEXT, status TEXT, note TEXT);"
                         "INSERT INTO goals VALUES ('g1','c1','active',''),('g2','c2','active','x'),"
                         "('g3','c1','done','kept');")
                    .ok());
  }
  {
    // The chat takes over the opened store and both go at the end of this block, so the check
    // below reads the file through a fresh connection and sees what was really written.
    auto store = memory::open_chat_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    chat::Chat chat(std::move(*store));
    pause_running_goals(chat);
  }
  auto db = Db::open(app_data_dir() / "memory.db");
  // Without the ORDER BY, SQLite promises no row order and the comparison with a fixed list could
  // fail by chance.
  auto st = db->prepare("SELECT id, status, note FROM goals ORDER BY id");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> rows;
  while (*st->step()) rows.push_back(fmt::format("{}|{}|{}", st->text(0), st->text(1), st->text(2)));
  const std::string note = "The app restarted during this goal. Review the last result, then resume.";
  EXPECT_EQ(rows, (std::vector<std::string>{"g1|paused|" + note, "g2|paused|" + note, "g3|done|kept"}));
}

// Runs the whole setup on fresh folders with no display, and checks that it succeeds, logs its
// start and leaves running parts behind, which the test then has to stop itself.
TEST(SetupRecovery, WithoutThePageOrGoalStoresSetupStillSucceeds) {
  test::TempAppDirs dirs;
  // Outlives the state, whose clients post to it as they go; stopped before the state goes,
  // so no blocking job of the setup still reads it.
  AsyncRuntime workers_runtime(2, 1);
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings()).ok());
  ASSERT_TRUE(state.manage(std::make_shared<shell::Windows>()).ok());
  // As the start does before setup: the chat path the routines run through.
  auto* kept = state.find<providers::ProvidersState>();
  // The registry goes on owning the providers state, so the shared pointer passed here has a
  // deleter that does nothing. An ordinary shared pointer made from the raw one would free the
  // object a second time.
  ASSERT_TRUE(providers::commands::manage_providers_commands_state(
                  state, workers_runtime, nullptr,
                  std::shared_ptr<providers::ProvidersState>(kept, [](providers::ProvidersState*) {}))
                  .ok());
  MainLoop loop;
  test::RecordingSink events;
  // The inputs carry plain pointers and own nothing, so the state, events, runtime and loop must
  // all outlive the parts that setup starts.
  SetupInputs inputs{.app = {.state = &state, .events = &events, .runtime = &workers_runtime, .loop = &loop}};
  // No X server: no displays and no shortcuts, and the program still starts.
  inputs.desktop.x_display = ":987";
  inputs.desktop.start_cursor_poll = false;
  StartedParts started;
  // What setup starts is handed back through the second argument, which keeps those parts alive
  // after the call returns.
  auto result = setup_app(inputs, started);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_FALSE(started.running.empty());
  auto log = read_file(local_app_dir() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  const auto started_at = log->find(" --- Quonvelli 0.1.1 started ---\n");
  EXPECT_NE(started_at, std::string::npos);
  // No hook program sits beside this test's program: the line naming where it was looked
  // for comes after the start's own line.
  const auto hook_missing_at = log->find("quonvelli-hook not found");
  ASSERT_NE(hook_missing_at, std::string::npos) << *log;
  // Both values are offsets into the same log text, so the smaller one was written earlier.
  EXPECT_LT(started_at, hook_missing_at) << *log;
  // Once the windows are up, the channel chats' module has given the channel core its turns,
  // chat commands, background chats and first lines.
  const auto& channel_services = state.find<channels::ChannelsState>()->services;
  EXPECT_NE(channel_services.chat, nullptr);
  EXPECT_NE(channel_services.commands, nullptr);
  EXPECT_NE(channel_services.approvals, nullptr);
  EXPECT_NE(channel_services.running_threads, nullptr);
  // Stopped by hand and in this order: first the started parts, then the runtime, while everything
  // they point to is still alive. Left to the destructors, the state would go before the runtime,
  // since locals are destroyed in reverse order of declaration.
  started.stop();
  workers_runtime.shutdown(std::chrono::seconds(5));
}

// Seeds the chat store with one readable thread and one that cannot be parsed, then checks which
// of them the start loads and that the given settings reach the parts that use them.
TEST(ManagedState, AllSixAreRegisteredAndChatHoldsTheStoredHistory) {
  test::TempAppDirs dirs;
  {
    auto store = memory::open_chat_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    // Clears the table so that the sizes checked below count just the rows inserted here.
    ASSERT_TRUE(store->exec("DELETE FROM messages").ok());
    // Writes seq 0 to 2 with the contents m0 to m2. The doubled braces are fmt's escape for
    // literal ones, so the first row holds {"role":"user","content":"m0"}.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(store->run("INSERT INTO messages (provider, seq, message) VALUES (?1, ?2, ?3)", "quon:main", i,
                             fmt::format(R"({{"role":"user","content":"m{}"}})", i))
                      .ok());
    // The only row of this thread is not JSON. The thread therefore exists in the store but yields
    // no message, which the checks on the cache rely on.
    ASSERT_TRUE(store->run("INSERT INTO messages (provider, seq, message) VALUES ('nova:main', 0, 'not json')").ok());
  }
  auto loaded = settings::default_settings();
  loaded.speech_language = "fr-FR";
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, loaded).ok());
  ASSERT_NE(state.find<settings::Shared>(), nullptr);
  // The language given to the start has to show up twice: in the shared settings and in the
  // transcript state's own snapshot.
  EXPECT_EQ(state.find<settings::Shared>()->settings().speech_language, "fr-FR");
  ASSERT_NE(state.find<meetings::TranscriptState>(), nullptr);
  EXPECT_EQ(state.find<meetings::TranscriptState>()->snapshot()["speechLanguage"], "fr-FR");
  ASSERT_NE(state.find<approvals::Pending>(), nullptr);
  ASSERT_NE(state.find<chat::ChatAbort>(), nullptr);
  auto* runtime = state.find<shared_memory::Runtime>();
  ASSERT_NE(runtime, nullptr);
  // An empty failure means the shared memory store opened; a refused store would leave its reason
  // here.
  EXPECT_EQ(runtime->failure(), std::nullopt);
  auto* chat = state.find<chat::Chat>();
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(chat->store.is_open());
  {
    // The start reads the whole stored history: each thread with a row that reads.
    std::lock_guard lock(chat->histories_mutex);
    // One thread and not two, because nova:main has no row that parses. The histories map is
    // shared, so it is read with its mutex held.
    ASSERT_EQ(chat->histories.size(), 1u);
    EXPECT_EQ(chat->histories.at("quon:main").size(), 3u);
  }
  const auto history = chat::cached_thread_messages(*chat, "quon:main");
  ASSERT_EQ(history.size(), 3u);
  // Messages come back in seq order, so index 2 is the row written last, with the content m2.
  EXPECT_EQ(history[2]["content"], "m2");
  // Asking for a thread the start did not load gives an empty list and also caches that empty
  // result. That is why the map grows from one entry to two in the check that follows, and why the
  // check for one entry has to come first.
  EXPECT_TRUE(chat::cached_thread_messages(*chat, "nova:main").empty());
  {
    std::lock_guard lock(chat->histories_mutex);
    EXPECT_EQ(chat->histories.size(), 2u);
  }
  // Registered once each.
  EXPECT_FALSE(state.manage(std::make_shared<approvals::Pending>()).ok());
}

// Leaves rows marked running, as an exit in the middle of work would, and checks that managing the
// start state turns them into interrupted ones while a finished row is untouched.
TEST(ManagedState, WorkTheLastExitCutOffIsRepairedOnTheCompanionsConnectionTheRunKeeps) {
  test::TempAppDirs dirs;
  {
    // Borrowing a connection from a temporary store also sets up the tables the inserts below
    // need. The block gives the connection back before the start opens the file itself.
    auto db = companions::CompanionsStore().lend();
    ASSERT_TRUE(db.ok()) << db.error().message;
    // x-run is the row to be repaired; x-done is the control that shows the repair goes by status
    // and does not touch every exchange.
    for (const auto& [id, status] : {std::pair{"x-run", "running"}, std::pair{"x-done", "done"}})
      ASSERT_TRUE(db->run("INSERT INTO exchanges (id, origin_id, target_id, origin_provider, prompt, status, "
                             "created_at) VALUES (?1, 'quon', 'nova', 'quon', 'hello', ?2, 1)",
                             id, status)
                      .ok());
    ASSERT_TRUE(db->run("INSERT INTO companion_group_runs (id, group_id, prompt, status, created_at, updated_at) "
                           "VALUES ('r-run', 'g-1', 'plan the trip', 'running', 10, 10)")
                    .ok());
  }
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings()).ok());
  auto* store = state.find<companions::CompanionsStore>();
  ASSERT_NE(store, nullptr);
  // The repairs left their connection open for the run instead of closing one of their own.
  EXPECT_EQ(store->connected_file(), std::optional(app_data_dir() / "companions.db"));
  // Runs on the connection the store already holds, so the statuses are read through the same one
  // the repairs used.
  auto statuses = store->use([](Db& db) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // The order of these queries is the order of the expected list: the cut-off exchange, the
    // finished one, then the group run.
    for (const char* sql : {"SELECT status FROM exchanges WHERE id='x-run'",
                            "SELECT status FROM exchanges WHERE id='x-done'",
                            "SELECT status FROM companion_group_runs WHERE id='r-run'"}) {
      auto st = db.prepare(sql);
      if (!st) return std::move(st).error();
      auto row = st->step();
      if (!row) return std::move(row).error();
      // A step that succeeds may still have no row to give. Writing "missing" keeps the list at
      // three entries, so a lost row shows up in the comparison instead of as a column read
      // without a row.
      out.push_back(*row ? st->text(0) : "missing");
    }
    return out;
  });
  ASSERT_TRUE(statuses.ok()) << statuses.error().message;
  EXPECT_EQ(*statuses, (std::vector<std::string>{"interrupted", "done", "interrupted"}));
}

// Compares addresses, not contents: the registry and the decision engine must both point at the
// very same catalogue object, since an equal copy would drift apart from it.
TEST(ManagedState, TheDecisionEngineReadsTheProgramsOneCatalogue) {
  test::TempAppDirs dirs;
  // The catalogue the start repaired the settings with is the one kept.
  auto given = std::make_shared<decision::DecisionCatalog>();
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings(), nullptr, settings::Credentials(), given).ok());
  EXPECT_EQ(state.find<decision::DecisionCatalog>(), given.get());
  ASSERT_NE(state.find<decision::DecisionEngine>(), nullptr);
  EXPECT_EQ(state.find<decision::DecisionEngine>()->catalog, given.get());
  // The registry holds one object per type, so a second catalogue is refused and cannot replace
  // the one the engine points to.
  EXPECT_FALSE(state.manage(std::make_shared<decision::DecisionCatalog>()).ok());

  // Without one, the start makes its own, and a second program shares none of it.
  ipc::StateRegistry other;
  ASSERT_TRUE(manage_start_state(other, settings::default_settings()).ok());
  auto* made = other.find<decision::DecisionCatalog>();
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made, given.get());
  ASSERT_NE(other.find<decision::DecisionEngine>(), nullptr);
  EXPECT_EQ(other.find<decision::DecisionEngine>()->catalog, made);
}

// Hands the installer empty registries, so the very first module fails. The error names both the
// module and the type it needs, which makes a wrong module order easy to trace.
TEST(ModuleList, AStartMissingAPieceFailsWithThePieceNamed) {
  // No piece of the program's own state: the first module names what it lacks, and no module
  // goes on half wired.
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  extension::ToolFamilies families;
  extension::TurnObservers observers;
  extension::Modules modules(state, commands, families, observers, nullptr);
  auto installed = install_modules(modules);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message,
            "the decision module needs qv::decision::DecisionCatalog, which no earlier module manages");
  // Neither the failing module nor a later one may leave something behind: the engine is not
  // registered and the rooms' command does not exist.
  EXPECT_EQ(state.find<decision::DecisionEngine>(), nullptr);
  EXPECT_EQ(commands.find("room_send"), nullptr);
}

// Checks the order in which modules will start, then runs the starts without the providers'
// command state to see that they stop with an error naming it.
TEST(ModuleList, TheTasksAndRoutinesStartOnTheChatPathBeforeTheRecovery) {
  test::TempAppDirs dirs;
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings()).ok());
  // What the later parts of the start and the commands find: the recovery's services, the
  // routines' live runs, the conversation hooks and the check_back tool.
  EXPECT_NE(state.find<shell::workers::RecoveryServices>(), nullptr);
  EXPECT_NE(state.find<routines::LiveRuns>(), nullptr);
  EXPECT_NE(state.find<chat::ConversationHooks>(), nullptr);
  EXPECT_NE(state.find<tools::ToolsState>()->families->find("check_back"), nullptr);
  auto* starts = state.find<extension::ModuleStarts>();
  ASSERT_NE(starts, nullptr);
  // The start passes' events are in place before the routines' scheduler can start a task.
  const auto modules = starts->modules();
  // Gives a module's position in the start list. A name that is absent gives the list's size,
  // because std::find then returns the end.
  const auto at = [&](std::string_view name) { return std::find(modules.begin(), modules.end(), name) - modules.begin(); };
  EXPECT_LT(at("background_runs"), at("scheduled_runs"));
  // Rules out a missing name. In a list of 12, an absent scheduled_runs would give 12 and fail
  // here; with it present, the smaller index of background_runs proves that one present too.
  EXPECT_LT(at("scheduled_runs"), static_cast<std::ptrdiff_t>(modules.size()));
  // Without the chat path's providers the start stops and names them.
  AsyncRuntime runtime(2, 1);
  test::RecordingSink events;
  // Collects what had already started before the failure. The loop at the end releases it from the
  // back, last added first, an order the vector's own destructor does not promise.
  std::vector<std::shared_ptr<void>> running;
  auto started = starts->run({.state = &state, .events = &events, .runtime = &runtime}, running);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message,
            "the background_runs module did not start: it needs qv::providers::commands::ProvidersCommandsState, "
            "which the start does not manage");
  while (!running.empty()) running.pop_back();
}

TEST(ModuleList, TheProgramsStartInstallsEveryModule) {
  test::TempAppDirs dirs;
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  // The command registry is passed as the last argument so that the modules' commands land where
  // this test can look them up; the other optional parts are left out.
  auto managed =
      manage_start_state(state, settings::default_settings(), nullptr, settings::Credentials(), nullptr, &commands);
  ASSERT_TRUE(managed.ok()) << managed.error().message;
  // What the modules add: the rooms' send commands, and the skills' advice observer ahead of
  // the check-ins' own in every hook.
  EXPECT_NE(commands.find("room_send"), nullptr);
  EXPECT_NE(commands.find("companion_group_send"), nullptr);
  // The page builder's read of the web, and the chat's shared-memory search tool and hooks.
  EXPECT_NE(commands.find("page_fetch"), nullptr);
  EXPECT_NE(state.find<tools::ToolsState>()->families->find("shared_memory_search"), nullptr);
  auto* chat_commands = state.find<chat::ChatCommandsState>();
  ASSERT_NE(chat_commands, nullptr);
  EXPECT_NE(chat_commands->shared_memory, nullptr);
  // Every chat port is the owning module's.
  EXPECT_TRUE(chat_commands->busy_router && chat_commands->app_connections && chat_commands->skills &&
              chat_commands->task_ends && chat_commands->person_acts && chat_commands->background_acks &&
              chat_commands->hand_off && chat_commands->follow_ups && chat_commands->channel_lines &&
              chat_commands->room_first_lines);
  // The full list is compared, order included, so adding, removing or moving an observer means
  // updating it here. The order counts: "decision advice" and "skill references" must come before
  // "reply-ready check-in".
  EXPECT_EQ(chat_commands->observers.names(),
            (std::vector<std::string_view>{"vault grant", "meetings mention", "memory", "voice call", "goal",
                                           "decision advice", "skill references", "reply-ready check-in",
                                           "app references"}));
  // Turns on a coding-agent program have their engine beside the provider rounds.
  providers::ResolvedEngine on_cli;
  // Only the provider is filled in, which is enough for the lookup below to pick the engine.
  on_cli.provider = "codex-cli";
  const chat::TurnEngine* cli_engine = chat_commands->engines.engine_for(on_cli);
  ASSERT_NE(cli_engine, nullptr);
  EXPECT_EQ(cli_engine->name(), "coding-agent programs");
  // Looked up later by the background reports and the first lines.
  EXPECT_NE(state.find<rooms::RunState>(), nullptr);
  EXPECT_NE(state.find<skills::SkillLibrary>(), nullptr);
}

// Looks for each tool family, service and channel runner by name or type after a plain start. A
// module dropped from the list shows up here as a null lookup, with the family or provider
// printed.
TEST(ModuleList, TheStartInstallsEveryToolFamilyAndThePiecesTheAreasWire) {
  test::TempAppDirs dirs;
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings()).ok());
  auto* tools_state = state.find<tools::ToolsState>();
  ASSERT_NE(tools_state, nullptr);
  // Wherever each family is installed, the start installs it; a turn offers only these.
  for (std::string_view family :
       {"tool_output_read", "quonvelli_guide", "update_plan", "react_to_message", "send_gif", "cards", "page",
        "remember", "task_control", "wiki", "routine", "outreach", "subagent", "message_companion",
        "shared_memory_search", "skills", "approval_rules", "check_back"})
    EXPECT_NE(tools_state->families->find(family), nullptr) << family;
  // The meetings' summaries, windows and live-assist turns, the task control's pauses, the
  // resource release's engines and the Telegram runner.
  EXPECT_NE(state.find<meetings::SummaryModel>(), nullptr);
  EXPECT_NE(state.find<meetings::TranscriptWindows>(), nullptr);
  EXPECT_NE(state.find<meetings::LiveAssistTurns>(), nullptr);
  EXPECT_NE(state.find<background::PauseRequests>(), nullptr);
  EXPECT_NE(state.find<shell::workers::ResourceState>(), nullptr);
  EXPECT_NE(state.find<shell::workers::SpeechEngine>(), nullptr);
  EXPECT_NE(state.find<shell::workers::BrowserEngines>(), nullptr);
  EXPECT_NE(state.find<shell::workers::ComputerEngines>(), nullptr);
  EXPECT_NE(state.find<shell::workers::PhoneEngines>(), nullptr);
  // What a settings save sets going: the windows' moves and the queued background tasks.
  EXPECT_NE(state.find<shell::interface::WindowPlacement>(), nullptr);
  EXPECT_NE(state.find<shell::interface::QueuedTaskStarts>(), nullptr);
  auto* channels = state.find<channels::ChannelsState>();
  ASSERT_NE(channels, nullptr);
  // Every catalogue provider has a runner and a check on save in this build.
  for (const auto& provider : channels::channel_providers()) {
    // The loop follows the catalogue itself, so a provider added there without a runner or without
    // a check on save fails here with no change to the test.
    EXPECT_NE(channels->runner_catalogue.find(provider.id), nullptr) << provider.id;
    EXPECT_TRUE(channels->probes.find(provider.id)) << provider.id;
  }
}

TEST(ManagedState, TheStoresAndDeviceUsesAreTheProgramsOwnAndReachTheirUsers) {
  test::TempAppDirs dirs;
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings()).ok());
  auto* checkin_services = state.find<checkins::CheckinServices>();
  ASSERT_NE(checkin_services, nullptr);
  // The registered check-ins store must be the member inside the check-in services, not a second
  // store over the same data. The same holds below for the routines store that the live runs use.
  EXPECT_EQ(state.find<checkins::CheckinsStore>(), &checkin_services->store);
  auto* routine_store = state.find<routines::RoutinesStore>();
  ASSERT_NE(routine_store, nullptr);
  auto* live_runs = state.find<routines::LiveRuns>();
  ASSERT_NE(live_runs, nullptr);
  EXPECT_EQ(live_runs->store().get(), routine_store);
  auto* uses = state.find<bots::DeviceUses>();
  ASSERT_NE(uses, nullptr);

  // The chat turns count their device uses in the program's table.
  AsyncRuntime runtime(2, 1);
  test::RecordingSink events;
  // Made by hand because the start does not manage this state, and building the chat app needs
  // one.
  providers::commands::ProvidersCommandsState providers;
  auto* commands = state.find<chat::ChatCommandsState>();
  ASSERT_NE(commands, nullptr);
  chat::ChatApp& app = commands->app(state, events, runtime, *state.find<settings::Shared>(), *state.find<chat::Chat>(),
                                     *state.find<chat::ChatAbort>(), providers);
  // Equal pointers mean that the turns and the other users of the table see the same counts; a
  // private table would hide one side's uses from the other.
  EXPECT_EQ(app.turn.device_uses, uses);
}

// The control section is built anew on each call, so an update stored between two calls appears in
// the second: null at first, then the full entry.
TEST(ManagedState, TheControlSectionShowsTheNewestUpdateTheChecksFound) {
  test::TempAppDirs dirs;
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings()).ok());
  auto* shared = state.find<settings::Shared>();
  auto* control = state.find<approvals::ControlState>();
  auto* last = state.find<shell::update::LastUpdate>();
  ASSERT_TRUE(shared && control && last);
  EXPECT_TRUE(approvals::control_modes_json(*shared, *control)["update"].is_null());
  ASSERT_TRUE(last->replace(shell::update::UpdateInfo{"0.2.0", "https://quonvelli.drevamon.com/r/0.2.0", "Faster."}));
  // Compared as text, so the key order counts as well as the values: version, url, notes.
  EXPECT_EQ(approvals::control_modes_json(*shared, *control)["update"].dump(),
            R"({"version":"0.2.0","url":"https://quonvelli.drevamon.com/r/0.2.0","notes":"Faster."})");
}

// Breaks two stores in different ways and checks that the start still succeeds, with each problem
// recorded where the app can find it: a closed store and a log line for the chat, a failure text
// for the shared memory.
TEST(ManagedState, StoresThatFailLeaveTheirStateEmptyAndTheStartGoesOn) {
  test::TempAppDirs dirs;
  std::filesystem::create_directories(app_data_dir());
  // A folder under the database's name makes the open fail whatever rights the user running the
  // test has, as SQLite cannot open a folder as a file.
  std::filesystem::create_directories(app_data_dir() / "memory.db");
  {
    auto newer = Db::open(app_data_dir() / "shared-memory.db");
    ASSERT_TRUE(newer.ok());
    // Marks the file with a schema version above what this build accepts, so it is refused with
    // the message checked below instead of being opened.
    ASSERT_TRUE(newer->exec("PRAGMA user_version=6;").ok());
  }
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings()).ok());
  auto* chat = state.find<chat::Chat>();
  ASSERT_NE(chat, nullptr);
  EXPECT_FALSE(chat->store.is_open());
  EXPECT_EQ(state.find<shared_memory::Runtime>()->failure(),
            std::optional<std::string>("This shared memory store requires a newer version of Quonvelli."));
  auto log = read_file(local_app_dir() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  // Only the start of the line is checked, because what follows the colon is the reason for the
  // failure and may vary.
  EXPECT_NE(log->find("chat memory store unavailable: "), std::string::npos);
}

// Stores secrets for two of three connections and checks how the overview names, orders and lists
// them, and which removal key goes with each.
TEST(ManagedState, TheStoredKeysOverviewListsTheChannelsThatKeepSecrets) {
  test::TempAppDirs dirs;
  // Keeps the secrets in memory, so the test neither reads nor changes the credentials of the
  // machine it runs on.
  const settings::Credentials credentials(platform::make_memory_credential_store());
  ipc::StateRegistry state;
  ASSERT_TRUE(manage_start_state(state, settings::default_settings(), nullptr, credentials).ok());
  ASSERT_NE(state.find<channels::ChannelsState>(), nullptr);
  auto db = channels::ChannelsStore().open();
  ASSERT_TRUE(db.ok());
  // Three connections, of which the Discord one never gets a secret and so must not appear in the
  // overview. All are disabled, which does not keep the other two out of it.
  ASSERT_TRUE(db->exec("INSERT INTO channel_connections (id, provider, name, companion_id, enabled) VALUES "
                       "('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'slack', 'Work', 'quon', 0),"
                       "('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'telegram', 'Telegram', 'quon', 0),"
                       "('cccccccccccccccccccccccccccccccc', 'discord', 'Quiet', 'quon', 0)")
                  .ok());
  // The app token is stored before the bot token, yet the expected line has the bot token first:
  // the kinds are not listed in the order they were saved.
  ASSERT_TRUE(
      channels::store_channel_secret(credentials, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "app_token", "xapp").ok());
  ASSERT_TRUE(
      channels::store_channel_secret(credentials, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bot_token", "xoxb").ok());
  ASSERT_TRUE(channels::store_channel_secret(credentials, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "token", "1:a").ok());
  std::vector<std::string> lines;
  auto* keys = state.find<settings::StoredKeys>();
  ASSERT_NE(keys, nullptr);
  for (const auto& info : keys->overview()) {
    if (info.group != "channels") continue;
    std::string line = info.id + "|" + info.name;
    for (const auto& kind : info.kinds) line += "|" + kind;
    // Asserted before the removal is dereferenced in the next statement, since the field can be
    // empty.
    ASSERT_TRUE(info.removal);
    lines.push_back(line + "|" + info.removal->kind + ":" + info.removal->key);
  }
  // Telegram comes first although Slack was inserted earlier and has the lower id, so neither
  // decides the order. The connection called "Work" gets its provider added, as "Work · Slack",
  // while one already named "Telegram" is not doubled.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "channel-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb|Telegram|Bot token|channel:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                "channel-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa|Work · Slack|Bot token|App token|channel:"
                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}));
}

}  // namespace
}  // namespace qv::program
