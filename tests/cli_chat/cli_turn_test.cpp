// Companion turns on a coding-agent program, in-process: a scripted stand-in for the
// program on the search path prints what the real one prints, the test asks the running
// turn over the bridge as the relay does, and the turn's clock is injected for its limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/race.h"
#include "app/async/stop_signal.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/turn_engine.h"
#include "app/chat/turn_loop.h"
#include "app/cli_chat/cli_turn.h"
#include "app/coding/cli_turns.h"
#include "app/memory/memory.h"
#include "app/providers/usage.h"
#include "app/settings/settings.h"
#include "app/tools/tool_list.h"
#include "tests/providers/helpers.h"
#include "tests/support/chat_ports.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::cli_chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The part before the colon matches the companion_id that request() sets. store_user() and
// request() share this key, so the turn finds the messages a test stored beforehand.
constexpr std::string_view kThread = "comp1:conversation";

// Gives an empty string for a file that does not exist, which lets the polls below treat "not
// written yet" and "still empty" alike. Binary mode keeps the bytes as written, so prompts can be
// compared exactly.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True while the process exists and is not a zombie. In "123 (sleep) S 1 ..." the state letter
// stands two characters after the closing parenthesis. The search runs from the end because the
// command name may itself contain parentheses. A process that is gone has no stat file, so the
// text is empty and the answer is false.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A line of Claude Code's stream-json.
std::string assistant_line(const std::string& text) {
  // The content is an array holding one text part. Callers put the line between single quotes in a
  // shell script, so the text must not contain a single quote; dump() escapes newlines and double
  // quotes.
  return Json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump();
}

// Holds what a turn needs and the controls a test uses on it. The turn runs as a coroutine on the
// event loop while the test thread polls files, asks the registry, moves the clock or changes the
// settings. The script and the test talk through files: the script leaves pid, args and stdin in
// seen, and the test lets it go on by creating go there.
class CliTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<chat::Chat>(std::move(*db));
    CliTurnServices cli;
    // The turn registers its token here and ask() looks it up in the same object; with two
    // registries no question would find the turn.
    cli.turns = &registry;
    cli.settings = &shared_settings;
    // The path need not exist: the scripted program never starts a bridge, and the tests put their
    // questions to the registry directly.
    cli.hook_program = fs::path("/nonexistent/quonvelli-hook");
    ASSERT_TRUE(engines.add(cli_turn_engine(std::move(cli))).ok());
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.engines = &engines;
    services.time = &cli_clock;
    // Returns the arguments and the call id it was given, so a test can see both the default for
    // missing arguments and how ids are numbered.
    tools.by_name["echo"] = [](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
      co_return tools::ToolResult{
          dump_json(OrderedJson{{"ok", true}, {"input", call.arguments}, {"id", call.call_id}}), {}};
    };
    // A result whose JSON has an error key reaches the program with isError true. The loop guard
    // test repeats this call.
    tools.by_name["broken"] = [](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      co_return tools::ToolResult{R"({"error":"no such file"})", {}};
    };
    // The second field of the result carries picture bytes; these eight are the PNG signature. The
    // length is passed explicitly so the string does not depend on a terminator.
    tools.by_name["snapshot"] = [](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      co_return tools::ToolResult{R"({"ok":true})", std::string("\x89PNG\r\n\x1a\n", 8)};
    };
    // Pairs an error with bytes that begin like a JPEG, to show that a failed call still delivers
    // its picture.
    tools.by_name["failed_snapshot"] = [](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      co_return tools::ToolResult{R"({"error":"the window closed"})", std::string("\xFF\xD8\xFF\xE0", 4)};
    };
    // Four bytes that match no picture signature, for the fallback type.
    tools.by_name["odd_snapshot"] = [](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      co_return tools::ToolResult{R"({"ok":true})", std::string("abcd")};
    };
    // Runs until the test releases it, whatever the turn's stop says.
    tools.by_name["hang"] = [this](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      // Set before the wait begins, so a test that has seen it knows the call is in progress and
      // can then move the clock or request a stop.
      hang_started = true;
      // The timer only gives until_stopped something long to wait on; the release ends the wait
      // well before the hour is over.
      auto hour = []() -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(1h);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      };
      (void)co_await until_stopped(hour(), hang_released);
      co_return tools::ToolResult{R"({"ok":true})", {}};
    };
  }

  // The program "claude" on the search path: it keeps its pid, arguments and standard input
  // in `seen`, then runs `body`.
  void program(const std::string& body, const std::string& name = "claude") {
    // The search path holds nothing but the bin folder, so scripts name /bin/cat, /bin/sleep and
    // the like in full. The cat returns at end of input, so the body starts only after the whole
    // prompt has been delivered and the pipe closed. Each run overwrites pid, args and stdin,
    // which therefore describe the latest run.
    const fs::path file = bin / name;
    // The temporary stream closes at the end of this statement, before anything runs the file;
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(file) << "#!/bin/sh\necho $$ > " << (seen / "pid").string() << "; printf '%s\\n' \"$@\" > "
                        << (seen / "args").string() << "; /bin/cat > " << (seen / "stdin").string() << "\n"
                        << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // Shell text that waits until the test says go.
  std::string wait_for_go() const { return "while [ ! -e " + (seen / "go").string() + " ]; do /bin/sleep 0.02; done"; }
  // The file stays until a test removes it. A test that runs several waiting scripts must delete
  // it between them, or the next script will not wait.
  void go() { std::ofstream(seen / "go") << "go"; }

  // The tools are listed in the order the bridge reports them. hang and broken have neither
  // description nor schema, to show what the bridge fills in. The request holds a plain pointer to
  // the fixture's chat, so a turn must finish before the fixture goes.
  chat::TurnRequest request(std::string provider = "claude-code", std::string label = "Claude Code") {
    chat::TurnRequest r;
    r.chat = chat.get();
    r.thread_key = std::string(kThread);
    r.engine.label = std::move(label);
    r.engine.provider = std::move(provider);
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    r.tools.push_back({{"name", "echo"}, {"description", "Echoes."}, {"input_schema", {{"type", "object"}}}});
    r.tools.push_back({{"name", "hang"}});
    r.tools.push_back({{"name", "broken"}});
    return r;
  }
  // Appends to the thread; the newest user message is the one the next turn answers, and earlier
  // ones become its recent conversation.
  void store_user(std::string text) {
    chat::StoredMessage m = chat::StoredMessage::object();
    m["role"] = "user";
    m["content"] = std::move(text);
    chat::append_message(*chat, kThread, std::move(m));
  }
  // Returns at once, leaving the test thread free to question or stop the turn while it runs.
  std::future<chat::TurnOutcome> start(chat::TurnRequest r) {
    return asio::co_spawn(h.rt.io(), chat::run_chat_turn(services, std::move(r)), asio::use_future);
  }
  // Blocks until the turn ends, so it suits only scripts that finish without help from the test.
  chat::TurnOutcome run(chat::TurnRequest r) { return start(std::move(r)).get(); }

  // The running turn's bridge token, once its program runs (it starts after the turn has
  // registered its token, whose file is written just before).
  std::string token() {
    // Call this before the first ask() of a turn, because the token file is removed when the first
    // request arrives. If no token turns up the result is empty, which callers catch by checking
    // for 48 characters.
    std::string found;
    EXPECT_TRUE(test::eventually([&] { return !read(seen / "pid").empty(); }));
    test::eventually([&] {
      // With an error code, a folder that does not exist yet yields an empty loop instead of an
      // exception, and the poll simply tries again.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dirs.local() / "cli-turns", ec))
        if (fs::exists(entry.path() / "token")) found = read(entry.path() / "token");
      // Checking the full length keeps a token that is only partly written from being returned.
      return found.size() == 48;
    });
    return found;
  }
  // Blocks until the bridge answers with an object holding either result or error. A question
  // about a tool that is held up blocks just as long, so tests that must act meanwhile call this
  // from another thread.
  OrderedJson ask(const std::string& token, std::string method, Json params = Json::object()) {
    return asio::co_spawn(h.rt.io(), coding::ask_cli_turn(registry, token, std::move(method), std::move(params)),
                          asio::use_future)
        .get();
  }
  // Looks for the token alone: a turn's folder may still be there after its token file has gone.
  bool token_file_left() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dirs.local() / "cli-turns", ec))
      if (fs::exists(entry.path() / "token")) return true;
    return false;
  }
  // Joins the paths of the folders that remain, so a failed comparison with the empty string shows
  // what was left behind.
  std::string turn_folders() {
    std::string names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dirs.local() / "cli-turns", ec)) names += entry.path().string();
    return names;
  }

  test::TempAppDirs dirs;
  test::TempDir bin;
  test::TempDir seen;
  // Replaces the search path rather than extending it, so a program installed on the machine
  // cannot be picked up and a test that writes no script finds none. Declared after bin, whose
  // path it reads.
  test::ScopedEnv path{"PATH", bin.path().string()};
  // Points home lookups into the temporary folder instead of the home of whoever runs the tests.
  test::ScopedEnv home{"HOME", (dirs.root().path() / "home").string()};
  test::ProviderHarness h;
  std::unique_ptr<chat::Chat> chat;
  // Declared before engines, so it is destroyed after the engine that was given a pointer to it.
  coding::CliTurnRegistry registry;
  chat::TurnEngines engines;
  chat::ToolExecutors tools;
  chat::TurnServices services;
  settings::Shared shared_settings;
  // The person pauses (or resumes) every companion.
  void set_paused(bool on) {
    // Copies the current settings and changes one field, so the rest survive the store. The engine
    // was given the same shared object, which is how a running turn notices the pause.
    settings::Settings s = shared_settings.settings();
    s.paused_all = on;
    shared_settings.store(std::move(s));
  }
  // Atomic because the tool sets it on the event loop while the test thread polls it.
  std::atomic<bool> hang_started{false};
  // Used as a gate: requesting it lets the hang tool return. It stays requested until reset, so a
  // test with several cases resets it before each.
  StopSignal hang_released;
  // Seconds shown by the turn's steady clock. Tests only add to it, since elapsed time is what
  // counts; starting at 1000, adding 1499 makes the clock read 2499. Atomic because the turn reads
  // it while a test moves it.
  std::atomic<std::int64_t> clock_secs{1000};
  // The turn's steady clock is `clock_secs`; its waits are real.
  class CliClock final : public TimeSource {
   public:
    // Keeps the address, not the value, so later additions by the test are seen by a turn already
    // running.
    explicit CliClock(const std::atomic<std::int64_t>& secs) : secs_(&secs) {}
    std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
    std::chrono::steady_clock::time_point steady() const override {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(secs_->load()));
    }
    // Since waits take real time, a turn notices a moved clock only at its next tick. Tests
    // therefore still allow some real milliseconds after changing clock_secs.
    Task<void> sleep(std::chrono::nanoseconds d) const override { return system_time().sleep(d); }
    void wait(std::chrono::nanoseconds d) const override { system_time().wait(d); }

   private:
    const std::atomic<std::int64_t>* secs_;
  } cli_clock{clock_secs};
};

// The cases share one thread, and the checks after the loop read the prompt of the last run.
// Adding, removing or reordering cases changes the conversation those checks expect.
TEST_F(CliTurnTest, TheStreamMakesTheReplyAndTheThreadKeepsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string reply;
  };
  // Text pieces are joined by a blank line and a line that is not JSON is skipped. A result with
  // text replaces what came before, so "Working." gives way to "Done.". A blank result leaves the
  // earlier text standing, and an error result is appended to it.
  const std::vector<Case> cases = {
      {"two texts", {assistant_line("A"), "not json", assistant_line("B")}, "A\n\nB"},
      {"a final result", {assistant_line("Working."), R"({"type":"result","is_error":false,"result":"Done."})"}, "Done."},
      {"a blank result", {assistant_line("Kept."), R"({"type":"result","result":"  "})"}, "Kept."},
      {"an error after text",
       {assistant_line("Partly."), R"({"type":"result","is_error":true,"result":"Out of credit."})"},
       "Partly.\n\nOut of credit."},
  };
  store_user("First question");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_user(c.name);
    std::string body;
    // The %s format prints the line untouched, so backslashes in the JSON are not interpreted by
    // printf.
    for (const auto& line : c.lines) body += "printf '%s\\n' '" + line + "'\n";
    program(body);
    auto outcome = run(request());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->text, c.reply);
    const auto stored = chat::cached_thread_messages(*chat, kThread);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back()["role"], "assistant");
    EXPECT_EQ(stored.back()["content"], c.reply);
    EXPECT_TRUE(stored.back().contains("quonvelli_run_id"));
    // The turn's folder must be gone by the time its outcome is delivered, not some time later.
    EXPECT_EQ(turn_folders(), "");
  }
  // The program had the whole context on its standard input, and the bridge's arguments.
  const std::string prompt = read(seen / "stdin");
  EXPECT_TRUE(prompt.starts_with("<quonvelli-instructions>\nYou are a companion.\n</quonvelli-instructions>\n\n")) << prompt;
  EXPECT_NE(prompt.find("<recent-conversation>\nPerson: First question\nPerson: two texts\nYou: A\n\nB\nPerson: a "
                        "final result\nYou: Done.\n"),
            std::string::npos)
      << prompt;
  // The newest message stands apart under its own heading; the excerpt stops at the reply before
  // it, so the message is not given twice.
  EXPECT_TRUE(prompt.ends_with("You: Kept.\n</recent-conversation>\n\nThe person's message, to answer now:\nan error "
                               "after text\n"))
      << prompt;
  // Arguments were saved one per line, so the newline in the search means the flag is not merely
  // the start of a longer argument.
  EXPECT_NE(read(seen / "args").find("--mcp-config\n"), std::string::npos);
}

// A thread whose person wrote no text yet (a picture alone) has nothing to lead up to: the
// companion's earlier lines are no excerpt.
TEST_F(CliTurnTest, WithoutAMessageWithTextThePromptHasNoRecentConversation) {
  chat::StoredMessage said = chat::StoredMessage::object();
  said["role"] = "assistant";
  said["content"] = "Good morning.";
  chat::append_message(*chat, kThread, std::move(said));
  chat::StoredMessage picture = chat::StoredMessage::object();
  picture["role"] = "user";
  // The content is a list of parts with no text part, unlike the plain string that store_user()
  // writes.
  picture["content"] = OrderedJson::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}}});
  chat::append_message(*chat, kThread, std::move(picture));
  program("printf '%s\\n' '" + assistant_line("Seen.") + "'");
  auto outcome = run(request());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  const std::string prompt = read(seen / "stdin");
  EXPECT_EQ(prompt.find("<recent-conversation>"), std::string::npos) << prompt;
  // The message's text is empty, which leaves a blank line after the heading.
  EXPECT_TRUE(prompt.ends_with("</quonvelli-instructions>\n\nThe person's message, to answer now:\n\n")) << prompt;
}

TEST_F(CliTurnTest, UsageAndPlanWindowsFromTheStreamAreKept) {
  store_user("How busy am I?");
  // Utilization is a fraction: 0.95 lies above the 90 percent mark that triggers the tired event
  // as well as the ordinary one.
  program("printf '%s\\n' '" +
          Json{{"type", "rate_limit_event"},
               {"rate_limit_info", {{"unifiedWindows", {{"five_hour", {{"utilization", 0.95}}}}}}}}.dump() +
          "'\nprintf '%s\\n' '" +
          Json{{"type", "result"},
               {"is_error", false},
               {"result", "Quite."},
               {"usage", {{"input_tokens", 7}, {"cache_read_input_tokens", 2}, {"output_tokens", 3}}}}
              .dump() +
          "'");
  auto outcome = run(request());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->text, "Quite.");
  // The plan window is stored and announced for Claude Code, tired past 90 percent.
  const auto windows = h.sink.named("usage-window");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_NE(windows[0].text.find("claude-code"), std::string::npos) << windows[0].text;
  EXPECT_EQ(h.sink.named("usage-window-tired").size(), 1u);
  // The counts are the turn's receipt.
  auto db = providers::open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  auto st = db->prepare("SELECT input, cache_read, output, rounds FROM replies WHERE companion = 'comp1'");
  ASSERT_TRUE(st);
  auto row = st->step();
  // The step must both succeed and yield a row; the first check alone would pass on an empty
  // table.
  ASSERT_TRUE(row && *row);
  // Cached tokens are kept in their own column and not added to the input: 7 and 2 stay 7 and 2.
  EXPECT_EQ(st->int64(0), 7);
  EXPECT_EQ(st->int64(1), 2);
  EXPECT_EQ(st->int64(2), 3);
  EXPECT_EQ(st->int64(3), 1);
}

TEST_F(CliTurnTest, ASilentProgramFailsWithWhatItsStandardErrorSays) {
  struct Case {
    std::string name;
    std::string body;
    std::string provider, label;
    std::string error;
  };
  // Sign-in trouble gets a hint naming the command to run, even when the telling line follows
  // another and ends in a carriage return and blank lines. Other failures quote standard error. It
  // is not quoted after exit status 0, so "all good" does not appear, and a failure with nothing
  // to quote gets the same plain message.
  const std::vector<Case> cases = {
      {"not logged in", "echo 'Error: not logged in' >&2; exit 1", "claude-code", "Claude Code",
       "Claude Code is not signed in. Open a terminal, run `claude` once and sign in, then try again."},
      {"an auth failure with a carriage return", "printf 'first\\nOAuth token expired\\r\\n\\n' >&2; exit 2", "codex-cli",
       "Codex CLI", "Codex CLI is not signed in. Open a terminal, run `codex` once and sign in, then try again."},
      {"a crash", "echo 'Segmentation fault' >&2; exit 139", "claude-code", "Claude Code",
       "Claude Code stopped: Segmentation fault"},
      {"a clean exit with nothing", "echo 'all good' >&2; exit 0", "claude-code", "Claude Code",
       "Claude Code returned no answer."},
      {"a failing exit without a line", "exit 1", "claude-code", "Claude Code", "Claude Code returned no answer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script must bear the command name that belongs to the provider, because the turn looks
    // for codex or claude on the search path.
    program(c.body, c.provider == "codex-cli" ? "codex" : "claude");
    auto outcome = run(request(c.provider, c.label));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, c.error);
  }
}

// setsid puts the sleeper in a session of its own, so a signal to the program's process group does
// not reach it. The test ends it by its saved pid.
TEST_F(CliTurnTest, AProcessThatEscapedTheProgramsGroupDoesNotHoldTheTurn) {
  // It keeps the program's standard error open after the program has answered and exited.
  program("/usr/bin/setsid /bin/sleep 60 >/dev/null & echo $! > " + (seen / "escaped").string() + "\nprintf '%s\\n' '" +
          assistant_line("Answered.") + "'");
  auto turn = start(request());
  // The limit is shorter than the 60 seconds of the sleeper, so a turn that waited for the pipe to
  // close would fail here.
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  auto outcome = turn.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->text, "Answered.");
  ::kill(std::stoi(read(seen / "escaped")), SIGKILL);
}

// The same escape on the pipe that carries the reply: the turn cannot rely on reaching end of file
// there to know that the program is done.
TEST_F(CliTurnTest, AProcessThatEscapedTheProgramsGroupDoesNotHoldItsOutput) {
  // It keeps the program's standard output open after the program has answered and exited.
  program("/usr/bin/setsid /bin/sleep 60 2>/dev/null & echo $! > " + (seen / "escaped").string() + "\nprintf '%s\\n' '" +
          assistant_line("Answered.") + "'");
  auto turn = start(request());
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  auto outcome = turn.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->text, "Answered.");
  ::kill(std::stoi(read(seen / "escaped")), SIGKILL);
}

// No script is written, so the search path leads to an empty folder.
TEST_F(CliTurnTest, AMissingProgramFailsAtOnceAndLeavesNoTurnFolder) {
  auto outcome = run(request());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Claude Code is not installed on this computer.");
  EXPECT_EQ(turn_folders(), "");
}

TEST_F(CliTurnTest, TheBridgeListsAndRunsTheCompanionsTools) {
  // Keeps the program, and with it the turn and its token, alive while the test asks its
  // questions.
  program(wait_for_go() + "\nprintf '%s\\n' '" + assistant_line("Used the tools.") + "'");
  auto turn = start(request());
  const std::string t = token();
  ASSERT_EQ(t.size(), 48u);
  // Compared as text, which also fixes the order of keys and tools. A missing description becomes
  // null and a missing schema a bare object type.
  EXPECT_EQ(ask(t, "tools/list").dump(),
            R"({"result":{"tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object"}},{"name":"hang","description":null,"inputSchema":{"type":"object"}},{"name":"broken","description":null,"inputSchema":{"type":"object"}}]}})");
  const OrderedJson called = ask(t, "tools/call", {{"name", "echo"}, {"arguments", {{"x", 1}}}});
  EXPECT_EQ(called.dump(),
            R"({"result":{"content":[{"type":"text","text":"{\"ok\":true,\"input\":{\"x\":1},\"id\":\"cli-1\"}"}],"isError":false}})");
  // A refused call uses up no id: the next echo is cli-2, directly after cli-1. It leaves no note
  // either, so the outcome lists just the two echo calls.
  EXPECT_EQ(ask(t, "tools/call", {{"name", "shell"}}).dump(), R"({"error":"`shell` is not one of this companion's tools."})");
  EXPECT_EQ(ask(t, "resources/list").dump(), R"({"error":"Unsupported method resources/list."})");
  // A call without arguments runs with an empty object, as the second call.
  EXPECT_NE(ask(t, "tools/call", {{"name", "echo"}}).dump().find(R"(\"input\":{},\"id\":\"cli-2\")"), std::string::npos);
  go();
  auto outcome = turn.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->text, "Used the tools.");
  EXPECT_EQ(outcome->notes, (std::vector<std::string>{"Called tool `echo`.", "Called tool `echo`."}));
  // Once the turn has ended, its token finds nothing.
  EXPECT_EQ(ask(t, "tools/list").dump(), R"({"error":"This Quonvelli turn has ended."})");
}

// A tool's picture reaches the program beside the result's text, typed by its signature,
// whether or not the call failed.
TEST_F(CliTurnTest, AToolsPictureGoesToTheProgramWithItsResult) {
  struct Case {
    std::string tool;
    bool is_error;
    std::string mime;
    std::string data;
  };
  // The data is the tool's bytes in base64: eight bytes give twelve characters with one padding
  // sign, four give eight with two. Bytes with an unknown signature are labelled image/png.
  const std::vector<Case> cases = {
      {"snapshot", false, "image/png", "iVBORw0KGgo="},
      {"failed_snapshot", true, "image/jpeg", "/9j/4A=="},
      {"odd_snapshot", false, "image/png", "YWJjZA=="},
  };
  program(wait_for_go() + "\nprintf '%s\\n' '" + assistant_line("Looked.") + "'");
  chat::TurnRequest r = request();
  // Having an executor is not enough; a tool that the request does not list is refused, as shell
  // is in the test above.
  for (const auto& c : cases) r.tools.push_back({{"name", c.tool}});
  auto turn = start(std::move(r));
  const std::string t = token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const OrderedJson called = ask(t, "tools/call", {{"name", c.tool}});
    ASSERT_TRUE(called.contains("result")) << called.dump();
    const OrderedJson& content = called["result"]["content"];
    ASSERT_EQ(content.size(), 2u) << called.dump();
    EXPECT_EQ(content[1].dump(),
              OrderedJson({{"type", "image"}, {"mimeType", c.mime}, {"data", c.data}}).dump());
    EXPECT_EQ(called["result"]["isError"], c.is_error);
  }
  go();
  auto outcome = turn.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
}

TEST_F(CliTurnTest, TextWrittenBeforeAToolCallIsPublishedOnceAsTheIntent) {
  store_user("Look it up.");
  // The spaces around the text show a difference: the published intent is trimmed, while the reply
  // keeps the text as written.
  program("printf '%s\\n' '" + assistant_line("  Looking it up.  ") + "'\necho > " + (seen / "said").string() + "\n" +
          wait_for_go() + "\nprintf '%s\\n' '" + assistant_line("Found it.") + "'");
  auto turn = start(request());
  const std::string t = token();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(seen / "said"); }));
  // The piece goes out with the first call after the turn has read the text.
  int calls = 0;
  // The said file proves that the text was printed, not that the turn has read it, so the test
  // keeps calling until the piece appears. The changing argument makes each call differ from the
  // last, and the bound ends the loop if nothing is ever published.
  while (h.sink.named("chat-progress").empty() && calls < 50) {
    ask(t, "tools/call", {{"name", "echo"}, {"arguments", {{"n", calls}}}});
    ++calls;
  }
  // One more call after the publication, to show that the same text does not go out a second time.
  ask(t, "tools/call", {{"name", "echo"}, {"arguments", {{"n", "again"}}}});
  go();
  auto outcome = turn.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->text, "  Looking it up.  \n\nFound it.");
  // The reply carries what was published.
  EXPECT_EQ(outcome->intents, std::vector<std::string>{"Looking it up."});
  const auto intents = h.sink.named("chat-progress");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].payload["text"], "Looking it up.");
  EXPECT_EQ(intents[0].payload["phase"], "intent");
}

// The turn may hand its work to a background task when its tools carry work there; the
// companion's own-turn tools stay in the turn.
chat::TurnRequest with_hand_off_tools(chat::TurnRequest r) {
  // The traits decide the hand-off: subagent marks a list that can carry work away, and broken is
  // tied to the turn itself. echo and update_plan have no traits. update_plan must also join the
  // request's tools, since request() does not offer it.
  auto list = std::make_shared<tools::ToolList>();
  extension::ToolTraits carries;
  carries.carries_work = true;
  extension::ToolTraits own;
  own.own_turn_only = true;
  list->add({{"name", "subagent"}}, carries);
  list->add({{"name", "echo"}});
  list->add({{"name", "broken"}}, own);
  list->add({{"name", "update_plan"}});
  r.tool_list = std::move(list);
  r.tools.push_back({{"name", "update_plan"}});
  return r;
}

TEST_F(CliTurnTest, AWorkCallOfTheHandOffListMovesTheTurnToTheBackground) {
  std::vector<chat::SideTaskRequest> handed;
  bool queue_fails = false;
  test::FakeHandOff hand_off;
  services.hand_off = &hand_off;
  // Runs within the turn and refers to the test's variables, so the test reads handed only after
  // the turn has returned its outcome.
  hand_off.run = [&](const chat::SideTaskRequest& side) -> Result<std::string> {
    if (queue_fails) return fail("The task list is full.");
    handed.push_back(side);
    return std::string("task-7");
  };
  tools.by_name["update_plan"] = [](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
    co_return tools::ToolResult{R"({"ok":true})", {}};
  };
  constexpr std::string_view kLine = "Reading the logs now; the answer comes here in a few minutes.";
  struct Case {
    std::string name;
    std::vector<std::string> calls;  // in order; the last one is answered as `last`
    bool text_after_call;            // the program writes its line only once the call came
    bool may_hand_off, queue_fails;
    std::string last;                // the bridge's answer to the last call, as it starts
  };
  const std::string moved = R"({"error":"This request moved to a background worker; stop here."})";
  // Only the beginning of echo's answer, since the arguments and id that follow differ between
  // cases.
  const std::string ran = R"({"result":{"content":[{"type":"text","text":"{\"ok\":true)";
  // In the third case update_plan runs within the turn and the following echo still moves it. In
  // the fourth, broken comes first and settles that the turn stays, so echo runs as usual. When
  // the task cannot be queued, the call is likewise run in place instead of being lost.
  const std::vector<Case> cases = {
      {"a work call", {"echo"}, false, true, false, moved},
      {"the line written just after the call", {"echo"}, true, true, false, moved},
      {"a conversational call first", {"update_plan", "echo"}, false, true, false, moved},
      {"an own-turn call decides first", {"broken", "echo"}, false, true, false, ran},
      {"a turn that may not hand off", {"echo"}, false, false, false, ran},
      {"a task that cannot start", {"echo"}, false, true, true, ran},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    queue_fails = c.queue_fails;
    // A leftover go file would let the new script run straight through, and a leftover pid would
    // make token() and the check on the stopped program look at the previous run.
    fs::remove(seen / "go");
    fs::remove(seen / "pid");
    store_user("Why did the build fail?");
    const std::string line = "printf '%s\\n' '" + assistant_line(std::string(kLine)) + "'\n";
    // Either the line is printed before the wait, or the wait comes first and the line follows the
    // call. The closing answer comes last in both, and shows up only if the turn was not moved.
    program((c.text_after_call ? wait_for_go() + "\n" + line : line + wait_for_go() + "\n") +
            "printf '%s\\n' '" + assistant_line("Kept it here.") + "'");
    auto r = c.may_hand_off ? with_hand_off_tools(request()) : request();
    auto turn = start(std::move(r));
    const std::string t = token();
    ASSERT_EQ(t.size(), 48u);
    std::string last;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      // Asked from another thread because the call may be held until the program has written its
      // line, and that line waits for the go given below.
      auto asked = std::async(std::launch::async, [&, i] {
        return ask(t, "tools/call", {{"name", c.calls[i]}, {"arguments", {{"n", i}}}}).dump();
      });
      // The program writes only once the turn holds the call: the token file goes with the
      // first request, just before it is queued.
      if (c.text_after_call) {
        EXPECT_TRUE(test::eventually([&] { return !token_file_left(); }));
        go();
      }
      last = asked.get();
    }
    EXPECT_TRUE(last.starts_with(c.last)) << last;
    // Lets a program that stayed in the turn finish. For a turn that moved, or one already
    // released, it changes nothing.
    go();
    auto outcome = turn.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    const auto stored = chat::cached_thread_messages(*chat, kThread);
    ASSERT_FALSE(stored.empty());
    if (c.last == moved) {
      // The person hears the program's line; the task works on the request.
      EXPECT_EQ(outcome->text, kLine);
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0].prompt, "Why did the build fail?");
      EXPECT_EQ(handed[0].acknowledgment, kLine);
      EXPECT_EQ(handed[0].companion_id, "comp1");
      EXPECT_EQ(outcome->notes.back(), "Handed to background task task-7.");
      EXPECT_EQ(stored.back()["content"], kLine);
      EXPECT_TRUE(stored.back().contains("quonvelli_run_id"));
      // The program was stopped at the call: it never wrote its answer.
      EXPECT_TRUE(test::eventually([&] { return !running(std::stoi(read(seen / "pid"))); }));
    } else {
      EXPECT_TRUE(handed.empty());
      EXPECT_EQ(outcome->text, std::string(kLine) + "\n\nKept it here.");
      EXPECT_EQ(stored.back()["content"], outcome->text);
    }
    EXPECT_EQ(turn_folders(), "");
  }
}

TEST_F(CliTurnTest, TheLoopGuardEndsATurnThatKeepsFailingTheSameCall) {
  // exec makes the sleeper take over the shell's pid, so the saved pid is that of the process the
  // turn has to stop.
  program("printf '%s\\n' '" + assistant_line("Trying.") + "'\necho > " + (seen / "said").string() +
          "\nexec /bin/sleep 1000");
  auto turn = start(request());
  const std::string t = token();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(seen / "said"); }));
  OrderedJson last;
  // Name, arguments and failure are the same each time, which is what makes the calls a loop to
  // the guard.
  for (int i = 0; i < 8; ++i) last = ask(t, "tools/call", {{"name", "broken"}, {"arguments", {{"path", "x"}}}});
  // The call that tripped the guard still gets its result.
  EXPECT_EQ(last.dump(), R"({"result":{"content":[{"type":"text","text":"{\"error\":\"no such file\"}"}],"isError":true}})");
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  auto outcome = turn.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  // The guard's own explanation follows the program's text. Its wording is left open; the next
  // check only requires that there is some.
  EXPECT_TRUE(outcome->text.starts_with("Trying.\n\n")) << outcome->text;
  EXPECT_GT(outcome->text.size(), std::string("Trying.\n\n").size());
  ASSERT_FALSE(outcome->notes.empty());
  EXPECT_EQ(outcome->notes.back(), "Stopped at `broken`: a loop guard ended the turn.");
  EXPECT_TRUE(test::eventually([&] { return !running(std::stoi(read(seen / "pid"))); }));
}

TEST_F(CliTurnTest, TheTimeLimitKillsTheProgramAndKeepsItsText) {
  // The shell starts a child and waits for it, so two processes are alive at the limit. Stopping
  // the shell alone would leave the child running, which the last check would catch.
  program("printf '%s\\n' '" + assistant_line("Half way.") + "'\n/bin/sleep 1000 & echo $! > " +
          (seen / "child").string() + "; wait");
  auto turn = start(request());
  // The shell creates the file before echo fills it, so existence alone could give an empty pid.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(seen / "child") && !read(seen / "child").empty(); }));
  // Nothing changes before the limit.
  clock_secs += 1499;
  // Real time for the turn to tick and look at the clock; a limit applied too early would end the
  // turn within it.
  EXPECT_EQ(turn.wait_for(600ms), std::future_status::timeout);
  clock_secs += 2;
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  auto outcome = turn.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->text, "Half way.\n\nClaude Code ran for 25 minutes without finishing, so I stopped it.");
  for (const char* file : {"pid", "child"})
    EXPECT_TRUE(test::eventually([&] { return !running(std::stoi(read(seen / file))); })) << file;
}

// The ticks that find a halt while a tool call runs leave the call alone; the loop acts on
// the halt once the call has answered. The wait before the release gives the ticks time to
// cut the call short, were they to.
constexpr auto kTicksWhileTheCallRuns = 600ms;
// The fixed result of the hang tool as the bridge wraps it. Receiving exactly this shows that the
// call ran to its own end.
const std::string kHangAnswered = R"({"result":{"content":[{"type":"text","text":"{\"ok\":true}"}],"isError":false}})";

TEST_F(CliTurnTest, TheTimeLimitWaitsForARunningToolCall) {
  // The program prints nothing, so there is no text to keep and the limit ends the turn as an
  // error. In the test before, the same sentence was appended to a successful reply.
  program("exec /bin/sleep 1000");
  auto turn = start(request());
  const std::string t = token();
  ASSERT_TRUE(test::eventually([&] { return !read(seen / "pid").empty(); }));
  auto call = std::async(std::launch::async, [&] { return ask(t, "tools/call", {{"name", "hang"}}); });
  // The clock may move only once the tool is running; any earlier and the limit could end the turn
  // while it is idle, which is a different case.
  ASSERT_TRUE(test::eventually([&] { return hang_started.load(); }));
  clock_secs += 1501;
  std::this_thread::sleep_for(kTicksWhileTheCallRuns);
  hang_released.request();
  EXPECT_EQ(call.get().dump(), kHangAnswered);
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  auto outcome = turn.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Claude Code ran for 25 minutes without finishing, so I stopped it.");
  EXPECT_TRUE(test::eventually([&] { return !running(std::stoi(read(seen / "pid"))); }));
}

TEST_F(CliTurnTest, AStopOrAPauseEndsTheTurnAtTheFirstTickAfterARunningToolCall) {
  struct Case {
    std::string name;
    bool during_tool;
    bool pause;  // else the turn's stop
  };
  // The idle case has no call to wait for; the other two show that the turn's own stop and the
  // pause setting are both held back until the tool has answered.
  const std::vector<Case> cases = {
      {"stop while idle", false, false},
      {"stop during a tool call", true, false},
      {"pause during a tool call", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case left: a pause still in force would stop the new turn, and a
    // gate still open would let hang return at once.
    set_paused(false);
    hang_started = false;
    hang_released.reset();
    fs::remove(seen / "pid");
    program("exec /bin/sleep 1000");
    chat::TurnRequest r = request();
    // Taken before the request is moved into the turn; both then refer to the same signal.
    auto stop = r.stop;
    auto turn = start(std::move(r));
    const std::string t = token();
    ASSERT_TRUE(test::eventually([&] { return !read(seen / "pid").empty(); }));
    std::future<OrderedJson> call;
    if (c.during_tool) {
      call = std::async(std::launch::async, [&] { return ask(t, "tools/call", {{"name", "hang"}}); });
      ASSERT_TRUE(test::eventually([&] { return hang_started.load(); }));
    }
    if (c.pause) set_paused(true);
    else stop->request();
    if (c.during_tool) {
      std::this_thread::sleep_for(kTicksWhileTheCallRuns);
      hang_released.request();
      // The program gets the call's own result, not a stop.
      EXPECT_EQ(call.get().dump(), kHangAnswered);
    }
    ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
    auto outcome = turn.get();
    // Being stopped counts as a successful outcome with a fixed text, unlike a time limit reached
    // without any text, which is an error.
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->text, "Stopped by the user.");
    EXPECT_TRUE(test::eventually([&] { return !running(std::stoi(read(seen / "pid"))); }));
    EXPECT_EQ(turn_folders(), "");
  }
}

}  // namespace
}  // namespace qv::cli_chat
