// The real quonvelli serving the relay socket, the real hook program as the coding agents'
// client, and a client connected as the island answering over the IPC.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/checkbacks/record.h"
#include "app/coding/hook_settings.h"
#include "app/core/clock.h"
#include "app/core/sqlite.h"
#include "app/routines/store.h"
#include "tests/hook/hook_process.h"
#include "tests/support/program_child.h"
#include "tests/support/relay_fake.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Puts the hook program's path first, as the argument list needs the program itself at its head.
std::vector<std::string> hook_args(std::vector<std::string> args) {
  args.insert(args.begin(), test::hook_program().string());
  return args;
}

// Reads the file afresh on each call, so a polling caller sees new lines; a log that does not
// exist yet gives an empty list.
std::vector<std::string> log_lines(const test::ProgramHome& home) {
  std::vector<std::string> lines;
  std::ifstream in(home.log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text has to lie within a single log line; a match across two lines is not found.
bool logged(const test::ProgramHome& home, const std::string& text) {
  for (const auto& line : log_lines(home))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The `hook` event the island is shown for a request, skipping the other events.
std::optional<Json> next_request(test::WsClient& island) {
  // Plain notices such as a stop also arrive as "hook" events but have no request_id. The bound of
  // 50 keeps a stream of them from holding the test forever.
  for (int i = 0; i < 50; ++i) {
    auto shown = island.next_event_named("hook");
    if (!shown) return std::nullopt;
    if (shown->contains("request_id")) return shown;
  }
  return std::nullopt;
}

// Runs f with this process's own environment pointing at the program's folders, so stores opened
// in f reach the same databases. The variables are scoped to the call.
template <class F>
void in_home(const test::ProgramHome& home, F&& f) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  f();
}

// One permission request of the hook program, shown to the island, acknowledged and decided
// by `answer`. The island has 0.8 s to acknowledge; a machine too loaded for that is given
// another try, which the log tells apart from a request that was answered wrongly.
test::HookResult ask_through_island(const test::ProgramHome& home, test::WsClient& island,
                                    const std::vector<std::string>& args, const std::string& input,
                                    const std::function<void(const std::string& id)>& answer,
                                    std::vector<std::string> argv = {}) {
  test::HookResult result;
  // A caller may give a whole command line instead, such as a shell running an installed hook
  // entry; args is then ignored.
  if (argv.empty()) argv = hook_args(args);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Started without waiting for its end: the hook stays blocked until the island decides, which
    // happens below in this same thread.
    test::HookProcess hook(argv, input, test::hook_env(home.run()));
    auto shown = next_request(island);
    EXPECT_TRUE(shown);
    if (!shown) return result;
    const std::string id = (*shown)["request_id"];
    // The same request goes to the remote approvals, right after the island.
    auto remote = island.next_event_named("remote-approval");
    // Takes this event off the island's queue and checks that both announcements carry the same
    // id.
    EXPECT_TRUE(remote && (*remote)["request_id"] == id);
    const Json acked = island.call("approval_ack", {{"requestId", id}});
    EXPECT_TRUE(acked.contains("ok")) << acked.dump();
    // Called once per attempt with that attempt's id, so a caller that stores the id ends up with
    // the last one.
    answer(id);
    result = hook.finish(30s);
    // Tries again only when the hook printed nothing and the log blames a late acknowledgement of
    // this very id. Other empty output goes back to the caller, whose checks then fail.
    if (!result.out.empty() || !logged(home, "hook id=" + id + " island never acknowledged")) return result;
    // What that try announced is passed over, up to its expiry.
    for (int i = 0; i < 3; ++i) {
      // Without this the caller would read the expired try's resolution as that of the next one.
      // It stops at the expiry, when no event comes, or after three events.
      auto resolved = island.next_event_named("remote-approval-resolved");
      if (!resolved || ((*resolved)["id"] == id && (*resolved)["decision"] == "expired")) break;
    }
  }
  // Reached when all three tries ran out of time; the result is the last, empty one.
  return result;
}

// Each test gets a fresh home, so sockets, logs and databases do not carry over; a test starts the
// program itself once the home is prepared.
class RelayProgram : public ::testing::Test {
 protected:
  fs::path socket() const { return test::relay_socket_in(home.run()); }
  test::ProgramHome home;
};

// The hook program is installed before the relay listens: an agent that reaches the relay
// finds the copy its hook entries run.
TEST_F(RelayProgram, TheHookProgramIsInPlaceBeforeTheRelayListens) {
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  struct stat hook {}, relay {};
  ASSERT_EQ(::stat((home.local() / "Quonvelli" / "bin" / "quonvelli-hook").c_str(), &hook), 0);
  ASSERT_EQ(::stat(socket().c_str(), &relay), 0);
  // Uses the status change time, which also moves on a rename or a mode change, unlike the
  // modification time. Seconds are compared first, then nanoseconds.
  const auto at = [](const struct stat& s) { return std::pair(s.st_ctim.tv_sec, s.st_ctim.tv_nsec); };
  // Equal times are accepted, since both changes can fall within one tick of the file system's
  // clock.
  EXPECT_LE(at(hook), at(relay)) << "the copy's last change comes before the relay's socket";
}

TEST_F(RelayProgram, TheIslandDecidesAgentsPermissionRequests) {
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  // One request and its outcome: the hook's arguments, the JSON on its standard input, the
  // island's decision with an optional reason, and the line expected back.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string decision;
    Json reason;
    std::string out;
  };
  // Left without its closing brace, so that a case can either close it or add
  // permission_suggestions first.
  const std::string bash = R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash",)"
                           R"("tool_input":{"command":"npm test"})";
  // "deny" puts the reason into the message, while "always" comes back as "allow" with the
  // request's own suggestions as updatedPermissions. The 3000-character command shows that those
  // suggestions survive even when the command is cut for the relay.
  const std::vector<Case> cases = {
      {"Claude Code allowed", {"--harness", "claude"}, bash + "}", "allow", nullptr,
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" "\n"},
      {"Claude Code denied with a reason", {"--harness", "claude"}, bash + "}", "deny", "not on main",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied from Quonvelli: not on main"}}})"
       "\n"},
      {"Claude Code allowed always", {"--harness", "claude"},
       bash + R"(,"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash"}]}]})", "always", nullptr,
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash"}]}]}}})"
       "\n"},
      {"Claude Code allowed always for a command too long to relay whole", {"--harness", "claude"},
       R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_input":{"command":"echo )" +
           std::string(3000, 'x') + R"("},"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash"}]}]})",
       "always", nullptr,
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash"}]}]}}})"
       "\n"},
      {"Codex allowed", {"--harness", "codex"},
       R"({"hook_event_name":"PermissionRequest","session_id":"x9","cwd":"/work/api","tool_name":"shell","tool_input":{"command":["git","push"]}})",
       "allow", nullptr,
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" "\n"},
  };
  std::vector<std::string> asked;  // every request's id, a retried one included
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string decided;
    const auto result = ask_through_island(home, *island, c.args, c.input, [&](const std::string& id) {
      // Overwritten by a retry, so the checks below look at the request that was really answered.
      decided = id;
      asked.push_back(id);
      const Json answer = island->call("approval_decision", {{"requestId", id}, {"decision", c.decision}, {"reason", c.reason}});
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    });
    EXPECT_EQ(result.status, 0);
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(Json::parse(result.out, nullptr, false), Json::parse(c.out)) << result.out;
    // A request id is the program's process id, a dash and a running number, for example "4242-1".
    EXPECT_EQ(decided.substr(0, decided.find('-')), std::to_string(program.pid()));
    // Expired tries were already passed over in ask_through_island, so the next resolution belongs
    // to this decision.
    auto resolved = island->next_event_named("remote-approval-resolved");
    ASSERT_TRUE(resolved);
    EXPECT_EQ((*resolved)["id"], decided);
    EXPECT_EQ((*resolved)["decision"], c.decision);
    EXPECT_TRUE(logged(home, "hook id=" + decided + " answered"));
    // "answered" is also the start of "answered elsewhere", so the check above would match both;
    // this one rules the second out.
    EXPECT_FALSE(logged(home, "hook id=" + decided + " answered elsewhere"));
  }
  // The program's own numbering of hook requests: its first is 1, the next ones follow.
  std::vector<std::string> numbered;
  // Retries use up numbers too, which is why asked collects every id. With five cases and no retry
  // the ids end in 1 to 5; a gap would mean that something else had taken a number.
  for (std::size_t n = 1; n <= asked.size(); ++n) numbered.push_back(std::to_string(program.pid()) + "-" + std::to_string(n));
  EXPECT_EQ(asked, numbered);
}

TEST_F(RelayProgram, TheIslandAnswersAnAgentsQuestions) {
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && workspace);
  const std::string question =
      R"({"hook_event_name":"PermissionRequest","session_id":"s2","tool_name":"AskUserQuestion","tool_input":{"questions":[)"
      R"({"question":"Which database?","options":[{"label":"SQLite","description":"one file"},{"label":"Postgres"}]}]}})";
  const auto result = ask_through_island(home, *island, {"--harness", "claude"}, question, [&](const std::string& id) {
    // The workspace tries first, while the request is still open, so its refusal is about the
    // window and not about a request already settled. The island's answer then succeeds, so the
    // refusal did not use the request up.
    const Json refused = workspace->call("approval_answer", {{"requestId", id}, {"answers", {{"Which database?", "SQLite"}}}});
    EXPECT_EQ(refused.value("error", ""), "Only the island can answer hook questions.");
    const Json answered = island->call("approval_answer", {{"requestId", id}, {"answers", {{"Which database?", "SQLite"}}}});
    EXPECT_TRUE(answered.contains("ok")) << answered.dump();
  });
  EXPECT_EQ(result.status, 0);
  const Json out = Json::parse(result.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << result.out;
  EXPECT_EQ(out["hookSpecificOutput"]["decision"]["behavior"], "allow");
  // The answers go back inside the tool's input, keyed by the full text of the question.
  EXPECT_EQ(out["hookSpecificOutput"]["decision"]["updatedInput"]["answers"], (Json{{"Which database?", "SQLite"}}));
  auto resolved = island->next_event_named("remote-approval-resolved");
  ASSERT_TRUE(resolved);
  // The windows hear "answered" for a question, although the agent itself is told "allow".
  EXPECT_EQ((*resolved)["decision"], "answered");
}

TEST_F(RelayProgram, AStopWakesTheCheckBackWaitingForThatAgent) {
  std::string waiting, elsewhere;
  // The check-backs are written before the program starts, so it finds them in its database from
  // the beginning.
  in_home(home, [&] {
    auto db = routines::RoutinesStore().open();
    ASSERT_TRUE(db) << db.error().message;
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    // Two check-backs that differ only in project: the first should match the stop, the second
    // shows that a stop in another folder leaves it alone.
    for (auto [project, id] : {std::pair{"work/api", &waiting}, std::pair{"work/web", &elsewhere}}) {
      checkbacks::NewCheckBack w;
      w.about = "the api tests";
      w.done_when = "they pass";
      w.wake.kind = checkbacks::CheckBackWake::Kind::event;
      w.wake.event = "agent_stopped";
      // Matches the end of the agent's folder regardless of case: "work/api" fits
      // "/home/ada/Work/Api".
      w.wake.detail = OrderedJson{{"project", project}};
      // In milliseconds: a look every hour for one day. The first regular look is far off, so a
      // wake within this test comes from the stop.
      w.every_ms = 3'600'000;
      w.until_at = now + 86'400'000;
      w.max_checks = 4;
      // The call id differs per project ("call-work/api", "call-work/web"), so the two are
      // separate calls in the same conversation.
      auto made = checkbacks::create_check_back(*db, "quon", "conv-1", std::string("call-") + project, w, now);
      ASSERT_TRUE(made) << made.error().message;
      *id = made->id;
    }
  });
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  // Cursor's stop, its folder taken from the workspace roots.
  const auto result = test::run_hook(hook_args({"--harness", "cursor"}),
                                     R"({"hook_event_name":"stop","conversation_id":"c7","status":"completed",)"
                                     R"("workspace_roots":["/home/ada/Work/Api"]})",
                                     test::hook_env(home.run()));
  EXPECT_EQ(result.status, 0);
  // A stop asks for no decision, so the hook prints nothing for the agent.
  EXPECT_EQ(result.out, "");
  auto shown = island->next_event_named("hook");
  ASSERT_TRUE(shown);
  // Cursor sends "stop" in lower case; the island sees the common spelling.
  EXPECT_EQ((*shown)["hook_event_name"], "Stop");
  EXPECT_EQ((*shown)["cwd"], "/home/ada/Work/Api");
  // Polled, since the hook can be finished before the program has looked for check-backs to wake.
  ASSERT_TRUE(test::eventually([&] { return logged(home, "ui  check-back agent_stopped woke " + waiting); }, 30s));
  in_home(home, [&] {
    auto db = routines::RoutinesStore().open();
    ASSERT_TRUE(db);
    // Gives "?" for a missing row, so that a lost check-back is not taken for one whose wake text
    // is empty.
    auto woke = [&](const std::string& id) {
      auto st = db->prepare("SELECT woke FROM check_backs WHERE id='" + id + "'");
      EXPECT_TRUE(st);
      if (!st || !*st->step()) return std::string("?");
      return st->text(0);
    };
    // The pass the wake asks for may already have taken the text into its look.
    const std::string text = woke(waiting);
    // An empty text alone could also mean that the wake was never stored, so the log has to show
    // that a look took it up, whether or not that look could start.
    if (text.empty())
      EXPECT_TRUE(test::eventually([&] {
        return logged(home, "ui  check-back look queued " + waiting) ||
               logged(home, "ui  check-back look could not start " + waiting);
      }, 30s));
    else
      EXPECT_EQ(text, "A coding agent stopped in /home/ada/Work/Api.");
    // The row must still be there with an empty text: neither woken nor removed.
    EXPECT_EQ(woke(elsewhere), "");
  });
}

TEST_F(RelayProgram, TheSocketIsPrivateAndReplacesAStaleOne) {
  // A socket file left by a program that died.
  fs::create_directories(socket().parent_path());
  {
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // a path that nobody listens on. A plain bind to that path would fail as already in use.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  struct stat st {};
  // lstat does not follow links, so the path itself must be the socket and not a link to one.
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may connect, and below, only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(socket().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Sends a real event through, because a socket file with the right mode does not prove that the
  // relay listens on it.
  const auto result = test::run_hook(hook_args({"--harness", "claude"}),
                                     R"({"hook_event_name":"PostToolUse","session_id":"s3","tool_name":"Read"})",
                                     test::hook_env(home.run()));
  EXPECT_EQ(result.status, 0);
  auto shown = island->next_event_named("hook");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["tool_name"], "Read");
  EXPECT_EQ((*shown)["quonvelli_harness"], "claude");
  EXPECT_TRUE(test::eventually([&] { return logged(home, "hook PostToolUse"); }));
  // The socket goes with the program.
  EXPECT_EQ(program.stop(), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

// Without a runtime folder both programs take the socket's folder from the same local
// folder, where a relative LOCALAPPDATA does not count: the hook still reaches the relay.
TEST_F(RelayProgram, WithoutARuntimeFolderTheHookFindsTheRelayInTheSameLocalFolder) {
  // An empty runtime folder counts as none and the relative LOCALAPPDATA is passed over, which
  // leaves XDG_STATE_HOME to name the local folder for both programs.
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=", "LOCALAPPDATA=relative-local",
                                        "XDG_STATE_HOME=" + home.local().string()};
  test::RunningProgram program(home, env);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  // The folder carries the effective user id, so for user 1000 it is "quonvelli-1000".
  const fs::path served = home.local() / "Quonvelli" / "run" / ("quonvelli-" + std::to_string(::geteuid())) / "relay.sock";
  // The hook is run only once the socket is there, so a failure below means that it looked
  // elsewhere and not that it came too early.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(served); }));
  // Built by hand because test::hook_env is given a runtime folder, and this case is about having
  // none. The three variables are the same ones that the program got.
  std::vector<std::string> hook_env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.root.path().string()};
  hook_env.insert(hook_env.end(), env.begin(), env.end());
  const auto result = test::run_hook(hook_args({"--harness", "claude"}),
                                     R"({"hook_event_name":"PostToolUse","session_id":"s4","tool_name":"Grep"})", hook_env);
  EXPECT_EQ(result.status, 0);
  auto shown = island->next_event_named("hook");
  ASSERT_TRUE(shown) << "the hook never reached the relay";
  EXPECT_EQ((*shown)["tool_name"], "Grep");
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(RelayProgram, StatusLinesKeepThePlanUsageWindows) {
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // The hook program forwards fire and forget; a loaded machine may lose a refresh, and the
  // next one sends it again.
  std::optional<OrderedJson> window;
  // Ends at the first usage-window event, or after ten refreshes without one.
  for (int refresh = 0; refresh < 10 && !window; ++refresh) {
    const auto line = test::run_hook(
        hook_args({"statusline"}),
        R"({"model":{"display_name":"Opus"},"workspace":{"current_dir":"/w"},)"
        R"("rate_limits":{"five_hour":{"used_percentage":93,"resets_at":"2026-01-01T00:00:00Z"},"seven_day":{"utilization":0.4}}})",
        test::hook_env(home.run()));
    EXPECT_EQ(line.status, 0);
    EXPECT_FALSE(line.out.empty()) << "the status line itself is printed";
    // Other events are read and dropped; when none arrives for 3 seconds the next refresh is sent.
    // The ordered form keeps the payload's keys as sent, which the text comparison below relies
    // on.
    while (auto e = settings->next_event_ordered(3s)) {
      if ((*e)["event"] != "usage-window") continue;
      window = std::move(e);
      break;
    }
  }
  // The two windows come in different shapes: used_percentage 93 is taken as it is, while
  // utilization 0.4 is a fraction and becomes 40.0. The reset time turns into Unix seconds, and a
  // missing one into null. The text stops before the value of "at", which changes with each run.
  const std::string expected =
      R"({"source":"claude-code","fiveHourPct":93.0,"fiveHourResets":1767225600,"sevenDayPct":40.0,"sevenDayResets":null,"at":)";
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["payload"].dump().substr(0, expected.size()), expected);
  auto tired = settings->next_event_named("usage-window-tired");
  ASSERT_TRUE(tired);
  EXPECT_EQ((*tired)["fiveHourPct"], 93.0);
  // The same figures must also have been saved, the seven-day one as the converted 40.0.
  in_home(home, [&] {
    auto db = Db::open(home.data() / "Quonvelli" / "usage.db");
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT source, five_hour_pct, seven_day_pct FROM windows");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "claude-code");
    EXPECT_EQ(st->real(1), 93.0);
    EXPECT_EQ(st->real(2), 40.0);
  });
}

TEST_F(RelayProgram, SettingsInstallsTheHooksThatThenReachTheIsland) {
  // The agent's user folder is kept apart from the program's own home, and HOME points the program
  // at it.
  test::TempDir user_home;
  test::RunningProgram program(home, {"HOME=" + user_home.path().string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  const fs::path file = user_home.path() / ".claude" / "settings.json";
  fs::create_directories(file.parent_path());
  // A setting of the user's own, which has to survive both the install and the removal.
  std::ofstream(file) << R"({"model":"opus"})";

  const Json refused = island->call("hooks_preview", {{"id", "claude"}, {"install", true}});
  EXPECT_EQ(refused.value("error", ""), "Only Settings can preview hook changes.");
  // Ordered, because the order of the answer's keys is checked as well.
  const OrderedJson preview = settings->call_ordered("hooks_preview", {{"id", "claude"}, {"install", true}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  std::vector<std::string> keys;
  for (auto it = preview["ok"].begin(); it != preview["ok"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"diff", "backup", "settingsPath", "fingerprint"}));
  // A hunk header without counts stands for one line on each side: the one-line file stays one
  // line.
  EXPECT_TRUE(preview["ok"]["diff"].get<std::string>().starts_with("@@ -1 +1 @@\n")) << preview.dump();
  EXPECT_EQ(preview["ok"]["settingsPath"], file.string());

  // Apply needs the fingerprint that the preview returned, so a preview has to come first.
  const Json applied = settings->call(
      "hooks_apply", {{"id", "claude"}, {"install", true}, {"fingerprint", preview["ok"]["fingerprint"]}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  // Each command names the backup of its own second, so the two agree unless a second passed
  // between them.
  const std::string backup_prefix = file.string() + ".bak-";
  EXPECT_TRUE(preview["ok"]["backup"].get<std::string>().starts_with(backup_prefix)) << preview.dump();
  EXPECT_TRUE(applied["ok"].get<std::string>().starts_with(backup_prefix)) << applied.dump();
  // Both paths share the same start, so the text comparison comes down to the time at the end: the
  // backup made is not older than the one announced.
  EXPECT_GE(applied["ok"].get<std::string>(), preview["ok"]["backup"].get<std::string>());
  std::ifstream backup(applied["ok"].get<std::string>());
  std::string kept((std::istreambuf_iterator<char>(backup)), std::istreambuf_iterator<char>());
  // The backup holds the file as it was before the hooks, byte for byte.
  EXPECT_EQ(kept, R"({"model":"opus"})");
  auto changed = settings->next_event_named("settings-changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["hooksInstalled"], true);
  const Json harnesses = settings->call("hook_harnesses");
  ASSERT_TRUE(harnesses.contains("ok")) << harnesses.dump();
  EXPECT_EQ(harnesses["ok"][0]["id"], "claude");
  EXPECT_EQ(harnesses["ok"][0]["status"]["ready"], true) << harnesses.dump();

  // The entry as written is what Claude Code runs through its shell for a permission request.
  std::ifstream written(file);
  const Json installed = Json::parse(written, nullptr, false);
  const std::string command = installed["hooks"]["PermissionRequest"][0]["hooks"][0]["command"];
  // Run through the shell as one string, so the quoting of the written command is tested too. The
  // request has no session or tool input and must still reach the island.
  const auto result = ask_through_island(home, *island, {}, R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})",
                                         [&](const std::string& id) {
                                           island->call("approval_decision", {{"requestId", id}, {"decision", "allow"}, {"reason", nullptr}});
                                         },
                                         {"/bin/sh", "-c", command});
  EXPECT_EQ(Json::parse(result.out, nullptr, false)["hookSpecificOutput"]["decision"]["behavior"], "allow") << result.out;

  // Removing the hooks while the program's own settings cannot be saved: the agent's file is
  // written, and the lost note is logged.
  const fs::path saved = home.data() / "Quonvelli" / "settings.json";
  fs::remove(saved);
  // A folder with something in it now stands where the settings file belongs, so a file can be
  // neither written there nor moved over it.
  fs::create_directories(saved / "in-the-way");
  // A new preview is needed, since installing changed the file and the earlier fingerprint belongs
  // to its old content.
  const Json removal = settings->call("hooks_preview", {{"id", "claude"}, {"install", false}});
  ASSERT_TRUE(removal.contains("ok")) << removal.dump();
  const Json removed =
      settings->call("hooks_apply", {{"id", "claude"}, {"install", false}, {"fingerprint", removal["ok"]["fingerprint"]}});
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  std::ifstream after(file);
  // The whole hooks entry is gone, not just emptied, and the user's model remains.
  EXPECT_EQ(Json::parse(after, nullptr, false), (Json{{"model", "opus"}}));
  EXPECT_TRUE(test::eventually([&] { return logged(home, "ui  hooks: settings not saved: "); }));
}

// A settings file the editor refuses shows as refused in the status, in the editor's words.
TEST_F(RelayProgram, TheHookStatusRefusesWhatThePreviewRefuses) {
  test::TempDir user_home;
  test::RunningProgram program(home, {"HOME=" + user_home.path().string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const fs::path file = user_home.path() / ".claude" / "settings.json";
  fs::create_directories(file.parent_path());
  // Starts from a complete and valid set of hooks, so the first two cases each break exactly one
  // thing in it.
  OrderedJson installed = coding::add_harness_hooks(OrderedJson::object(), coding::find_hook_harness("claude"));
  // The text is a function that builds the file's content when the case runs. An empty refusal
  // means that the wording is not pinned.
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a group without a hooks list",
       [&] {
         // Works on a copy, so the damage does not carry over into the next case.
         OrderedJson s = installed;
         s["hooks"]["Stop"].push_back(OrderedJson{{"matcher", "x"}});
         return s.dump();
       },
       "Every hook group must contain a hooks list. Nothing was written."},
      {"an entry that is not an object",
       [&] {
         OrderedJson s = installed;
         s["hooks"]["Stop"].push_back("say done");
         return s.dump();
       },
       "Every hook entry must be an object. Nothing was written."},
      {"hooks that are not an object", [] { return std::string(R"({"hooks":[]})"); },
       "The hooks field must be an object. Nothing was written."},
      {"not JSON", [] { return std::string("{\"hooks\": "); }, ""},
      {"a list", [] { return std::string("[]"); }, file.string() + " isn't a JSON object — Quonvelli won't touch it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope closes the file, so its content is on disk before the program is asked to
      // read it.
      std::ofstream out(file, std::ios::trunc);
      out << c.text();
    }
    const Json preview = settings->call("hooks_preview", {{"id", "claude"}, {"install", true}});
    ASSERT_TRUE(preview.contains("error")) << preview.dump();
    // Text that is not JSON is refused too, but its message is only compared with the status
    // below.
    if (!c.refusal.empty()) {
      EXPECT_EQ(preview["error"], c.refusal);
    }
    const Json harnesses = settings->call("hook_harnesses");
    ASSERT_TRUE(harnesses.contains("ok")) << harnesses.dump();
    const Json& status = harnesses["ok"][0]["status"];
    // Both commands must give the same words, so Settings does not show one reason in the status
    // and another in the preview.
    EXPECT_EQ(status["configError"], preview["error"]) << status.dump();
    // In the first two cases all of the program's hooks are present, yet one bad neighbour keeps
    // the agent from counting as ready.
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["approvalReady"], false);
  }
}

TEST_F(RelayProgram, SettingsWrapsAndRestoresClaudeCodesStatusLine) {
  test::TempDir user_home;
  test::RunningProgram program(home, {"HOME=" + user_home.path().string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  const fs::path file = user_home.path() / ".claude" / "settings.json";
  fs::create_directories(file.parent_path());
  const std::string mine = R"({"statusLine":{"type":"command","command":"starship prompt"}})";
  std::ofstream(file) << mine;
  // Reads the file again at each call, as the program rewrites it between the checks.
  const auto read_file = [&] {
    std::ifstream in(file);
    return Json::parse(in, nullptr, false);
  };
  EXPECT_EQ(island->call("statusline_apply", {{"install", true}, {"fingerprint", "absent"}}).value("error", ""),
            "Only Settings can write this change.");
  // The order matters: the removal works on the file that the install has just written.
  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "remove");
    const Json preview = settings->call("statusline_preview", {{"install", install}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    // Once wrapped, the old command is no longer plain text in the file, so the word shows on the
    // line taken out by the install and on the line put back by the removal.
    EXPECT_NE(preview["ok"]["diff"].get<std::string>().find("starship"), std::string::npos);
    const Json applied =
        settings->call("statusline_apply", {{"install", install}, {"fingerprint", preview["ok"]["fingerprint"]}});
    ASSERT_TRUE(applied.contains("ok")) << applied.dump();
    const std::string command = read_file()["statusLine"]["command"];
    if (install) {
      // The user's command travels encoded after --wrap, and only its beginning is compared.
      EXPECT_NE(command.find("quonvelli-hook' statusline --wrap 7374617273686970"), std::string::npos) << command;
    } else {
      // Removing takes the wrapped command back out of the entry and restores it exactly.
      EXPECT_EQ(command, "starship prompt");
    }
  }

  // A command of nothing but a no-break space has nothing to wrap.
  std::ofstream(file, std::ios::trunc) << R"({"statusLine":{"type":"command","command":"\u00a0"}})";
  const Json preview = settings->call("statusline_preview", {{"install", true}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  const Json applied = settings->call("statusline_apply", {{"install", true}, {"fingerprint", preview["ok"]["fingerprint"]}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  const std::string command = read_file()["statusLine"]["command"];
  // Ending in "statusline" shows that no --wrap was added: the no-break space counts as blank,
  // like an ordinary one.
  EXPECT_TRUE(command.ends_with("quonvelli-hook' statusline")) << command;
}

TEST_F(RelayProgram, AWindowsLogLineStaysOneLine) {
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(transcript);
  // Four characters could break or garble a line: a newline, a tab, the next-line control U+0085
  // and a delete. The newline is followed by text made to look like a log entry of its own.
  const Json answer = transcript->call("log_line", {{"message", "opened\nfake 12:00 ui  line\tand\u0085more\x7f"}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  std::vector<std::string> mine;
  // Collects lines with either word: had the newline survived, "opened" and "fake" would be on two
  // lines and the count would be 2. The log is read without polling, so the line must be written
  // before the call is answered.
  for (const auto& line : log_lines(home))
    if (line.find("opened") != std::string::npos || line.find("fake") != std::string::npos) mine.push_back(line);
  ASSERT_EQ(mine.size(), 1u);
  // Each control character has become one space, including the delete at the end, hence the space
  // after "more".
  EXPECT_NE(mine[0].find(" ui  opened fake 12:00 ui  line and more "), std::string::npos) << mine[0];
}

}  // namespace
}  // namespace qv
