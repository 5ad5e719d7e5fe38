// One-shot requests to coding-agent programs: scripted stand-ins on the search path record
// their arguments, environment and standard input and answer as each program does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/coding/cli_requests.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder must exist, as the stream does not create it. An existing file is replaced. The
// stream closes at the end of its statement, before the mode is set and before anyone runs the
// script.
void script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  ::chmod(file.c_str(), 0755);
}

// Alive and not a zombie waiting for its parent.
bool running(pid_t pid) {
  // The state letter follows the program's name, which stands in parentheses and may itself hold
  // spaces or a `)`, hence the search from the end. In `42 (sh) Z 1` the last `)` is at index 6
  // and the state at 8. When the process is gone the file cannot be read, the text stays empty and
  // the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Empty lines inside the text are kept, so an empty argument stays visible as an empty entry. The
// line feed at the very end adds no entry of its own.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CliRequests : public ::testing::Test {
 protected:
  // A program that records what it got, then runs `answer` (shell text).
  void program(const std::string& name, const std::string& answer) {
    // Writes one argument per line, then reads standard input to its end, so `answer` starts after
    // the whole prompt has arrived and the pipe was closed. The tools are named by full path
    // because PATH holds nothing but `bin`.
    script(bin / name, "printf '%s\\n' \"$@\" > " + (seen / "args").string() + "; /bin/cat > " +
                           (seen / "stdin").string() + "; /usr/bin/env > " + (seen / "env").string() + "; " + answer +
                           "\n");
  }
  Result<std::string> ask(std::string provider, std::string model = "", bool quick = false,
                          std::chrono::milliseconds limit = 20s) {
    // \"Agent\" is deliberately unlike the programs' names: where it appears in a message, the
    // text came from the request's own name.
    CliRequestEngine engine{"Agent", std::move(provider), std::move(model)};
    return asio::co_spawn(rt.executor(), run_cli_engine(limit, engine, "System text.", "User text.", quick),
                          asio::use_future)
        .get();
  }
  std::string args() { return read(seen / "args"); }
  bool env_has(const std::string& entry) {
    // Compares whole lines, so a longer value or a variable whose name merely ends the same way
    // does not count as a match.
    for (const auto& line : lines(read(seen / "env")))
      if (line == entry) return true;
    return false;
  }

  AsyncRuntime rt{2};
  test::TempAppDirs dirs;
  test::TempDir bin;
  test::TempDir seen;
  // With `bin` as the sole entry, an agent that is really installed on the machine cannot be
  // found. HOME leads into the temporary folders for the same reason: the user's own settings and
  // sign-ins stay out of the run.
  test::ScopedEnv path{"PATH", bin.path().string()};
  test::ScopedEnv home{"HOME", (dirs.root().path() / "home").string()};
};

TEST_F(CliRequests, EachEngineGetsItsArgumentsAndPrompt) {
  struct Case {
    std::string provider, program, model;
    bool quick;
    std::string answer;  // shell text printing the program's output
    std::string args;    // starts with
    std::string stdin_text;
  };
  const std::string claude_json = R"(printf '%s' '{"type":"result","result":"  Fine.  "}')";
  const std::string stream = R"(printf '%s\n' '{"type":"text","part":{"text":"Fine."}}')";
  // The empty lines among Claude Code's arguments are empty strings passed as values, as after
  // `--tools`. It receives the system text through a file, so its standard input holds the user's
  // text alone; the others get both, joined by a blank line. A row with empty `args` checks no
  // arguments, as each text starts with an empty one.
  const std::vector<Case> cases = {
      {"claude-code", "claude", "", false, claude_json,
       "-p\n--output-format\njson\n--setting-sources\n\n--strict-mcp-config\n--tools\n\n--no-session-persistence\n"
       "--system-prompt-file\n",
       "User text."},
      {"claude-code", "claude", "", true, claude_json, "", "User text."},
      {"claude", "claude", "opus", false, claude_json, "", "User text."},
      {"opencode-cli", "opencode", "", false, stream, "run\n--format\njson\n", "System text.\n\nUser text."},
      {"gemini-cli", "gemini", "", false,
       R"(printf '%s\n' '{"type":"message","role":"assistant","content":"Fine."}')",
       "--output-format\nstream-json\n--allowed-mcp-server-names\nnone\n", "System text.\n\nUser text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + (c.quick ? " quick" : "") + " " + c.model);
    fs::remove_all(bin.path());
    fs::create_directories(bin.path());
    program(c.program, c.answer);
    auto answer = ask(c.provider, c.model, c.quick);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, "Fine.");
    EXPECT_TRUE(args().starts_with(c.args)) << args();
    EXPECT_EQ(read(seen / "stdin"), c.stdin_text);
  }
}

TEST_F(CliRequests, ModelAndQuickFlagChooseTheModelArguments) {
  struct Case {
    std::string provider, program, model;
    bool quick;
    std::vector<std::string> tail;  // the last arguments
    std::string absent;             // an argument that must not appear
  };
  // A quick request overrides the chosen model: \"opus\" gives way to \"haiku\" with low effort,
  // and \"gemini-2.5-pro\" to the flash model. Codex drops its `-m` altogether when quick, which
  // leaves `-` as the last argument. `absent` is compared with whole arguments, not with parts of
  // them.
  const std::vector<Case> cases = {
      {"claude-code", "claude", "opus", false, {"--model", "opus"}, "haiku"},
      {"claude-code", "claude", "opus", true, {"--model", "haiku", "--effort", "low"}, "opus"},
      {"claude-code", "claude", "", false, {"--system-prompt-file"}, "--model"},
      {"gemini-cli", "gemini", "gemini-2.5-pro", false, {"-m", "gemini-2.5-pro"}, "gemini-2.5-flash"},
      {"gemini-cli", "gemini", "gemini-2.5-pro", true, {"-m", "gemini-2.5-flash"}, "gemini-2.5-pro"},
      {"opencode-cli", "opencode", "", true, {"run", "--format", "json"}, "--standalone"},
      {"codex-cli", "codex", "gpt-5", false, {"-m", "gpt-5", "-"}, "model_reasoning_effort=\"low\""},
      {"codex-cli", "codex", "gpt-5", true, {"-"}, "gpt-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + (c.quick ? " quick " : " ") + c.model);
    fs::remove_all(bin.path());
    fs::create_directories(bin.path());
    // Claude Code's system text file is named last without a model: its path stands in.
    program(c.program, c.program == "codex" ? "prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && echo ok > \"$a\"; prev=\"$a\"; done"
                       : c.program == "claude" ? R"(printf '%s' '{"result":"ok"}')"
                       : c.program == "gemini" ? R"(printf '%s\n' '{"type":"message","role":"assistant","content":"ok"}')"
                                               : R"(printf '%s\n' '{"type":"text","part":{"text":"ok"}}')");
    auto answer = ask(c.provider, c.model, c.quick);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    auto got = lines(args());
    // Without a model the last argument is the path of the system text file, which differs from
    // run to run. Dropping it leaves the flag in last place, where the row expects it.
    if (c.tail == std::vector<std::string>{"--system-prompt-file"}) got.pop_back();
    // Guards the next line: with fewer arguments than `tail` the iterator would be moved back past
    // the beginning.
    ASSERT_GE(got.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(c.tail.size()), got.end()), c.tail) << args();
    for (const auto& arg : got) EXPECT_NE(arg, c.absent);
  }
}

TEST_F(CliRequests, CodexAnswersThroughItsAnswerFileWithItsOwnHome) {
  // The loop remembers the argument before the current one. When that was `-o`, the current one is
  // the path of the answer file, and the text is written there. Nothing goes to standard output,
  // so the answer can have come from the file alone, with its spaces and line feed trimmed.
  program("codex", "prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && printf ' Codex says hi \\n' > \"$a\"; prev=\"$a\"; done");
  auto answer = ask("codex-cli");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, "Codex says hi");
  EXPECT_TRUE(args().starts_with("exec\n--json\n--ephemeral\n--ignore-user-config\n--skip-git-repo-check\n-s\nread-only\n"
                                 "-c\nmodel_reasoning_effort=\"medium\"\n-c\napproval_policy=\"never\"\n-o\n"))
      << args();
  EXPECT_TRUE(env_has("CODEX_HOME=" + (dirs.local() / "codex-home").string()));
  EXPECT_EQ(read(seen / "stdin"), "System text.\n\nUser text.");
  // The run's own folder is gone once the answer is read. is_empty throws for a folder that does
  // not exist, so the check also shows that `cli-turns` was made.
  EXPECT_TRUE(fs::is_empty(dirs.local() / "cli-turns"));
}

TEST_F(CliRequests, OpenCodeAndGeminiRunWithTheirOwnConfiguration) {
  program("opencode", R"(printf '%s\n' '{"type":"text","part":{"text":"ok"}}')");
  ASSERT_TRUE(ask("opencode-cli").ok());
  EXPECT_TRUE(env_has("XDG_CONFIG_HOME=" + (dirs.local() / "opencode-home").string()));
  // The configuration is matched as one complete line of the environment, so the order of its keys
  // and the lack of spaces count. A changed setting has to be changed here too.
  EXPECT_TRUE(env_has(
      R"(OPENCODE_CONFIG_CONTENT={"$schema":"https://opencode.ai/config.json","tools":{"*":false},"permission":{"*":"deny"},"share":"disabled","autoupdate":false})"));
  EXPECT_TRUE(env_has("OPENCODE_DISABLE_CLAUDE_CODE=1"));
  // Its store stays in memory: a turn's run beside it owns the one on disk.
  EXPECT_TRUE(env_has("OPENCODE_DB=:memory:"));
  program("gemini", "/bin/cp \"$GEMINI_CLI_SYSTEM_SETTINGS_PATH\" " + (seen / "gemini.json").string() +
                        R"(; printf '%s\n' '{"type":"message","role":"assistant","content":"ok"}')");
  ASSERT_TRUE(ask("gemini-cli").ok());
  EXPECT_TRUE(env_has("GEMINI_CLI_TRUST_WORKSPACE=true"));
  EXPECT_EQ(read(seen / "gemini.json"),
            R"({"mcp":{"allowed":[]},"tools":{"exclude":["run_shell_command","write_file","replace","read_file","read_many_files","glob","search_file_content","list_directory","web_fetch","google_web_search","save_memory","write_todos"]},"telemetry":{"enabled":false},"privacy":{"usageStatisticsEnabled":false}})");
}

TEST_F(CliRequests, FailuresNameTheEngine) {
  struct Case {
    std::string name, provider, program, answer, error;
  };
  // Two kinds of message are told apart. An error that the program reports is passed on in its own
  // words, or with a fixed text when it gives none. Output without a usable answer, be it plain
  // text, blanks or a missing answer file, becomes \"returned no answer\" under the request's
  // name.
  const std::vector<Case> cases = {
      {"plain text from Claude Code", "claude-code", "claude", "echo sorry", "Agent returned no answer."},
      {"Claude Code's error", "claude-code", "claude", R"(printf '%s' '{"is_error":true,"result":"Invalid API key"}')",
       "Invalid API key"},
      {"Claude Code's error without text", "claude-code", "claude", R"(printf '%s' '{"is_error":true}')",
       "Claude Code reported an error."},
      {"a blank answer", "claude-code", "claude", R"(printf '%s' '{"result":"  "}')", "Agent returned no answer."},
      {"Codex without an answer file", "codex-cli", "codex", "true", "Agent returned no answer."},
      {"a stream with only an error", "gemini-cli", "gemini",
       R"(printf '%s\n' '{"type":"error","severity":"error","message":"Quota exceeded"}')", "Quota exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin.path());
    fs::create_directories(bin.path());
    program(c.program, c.answer);
    auto answer = ask(c.provider);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, c.error);
  }
  // Emptied once more, so the search path leads to a folder without any program and the request
  // must fail before anything is started.
  fs::remove_all(bin.path());
  fs::create_directories(bin.path());
  auto missing = ask("codex-cli");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Agent is not installed on this computer.");
}

TEST_F(CliRequests, AProgramThatClosesItsInputAtOnceDidNotTakeThePrompt) {
  // The prompt is larger than a pipe holds, so it cannot vanish into the pipe unread.
  const std::string long_question(4 << 20, 'q');
  struct Case {
    std::string name, user;
    std::string answer;  // what the run gives, or its error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a prompt it never reads", long_question, "Agent did not take the prompt: Broken pipe", false},
      {"a prompt it reads whole", "User text.", "Read.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusing script closes its input first and then prints a well-formed answer. The run
    // must still fail, because an answer to a prompt that was not read answers something else. The
    // other script reads to the end before it prints.
    script(bin / "claude", c.ok ? "/bin/cat > /dev/null; printf '%s' '{\"result\":\"Read.\"}'\n"
                                : "exec 0<&-; printf '%s' '{\"result\":\"Never read it.\"}'\n");
    CliRequestEngine engine{"Agent", "claude-code", ""};
    auto answer = asio::co_spawn(rt.executor(), run_cli_engine(20s, engine, "System text.", c.user, false),
                                 asio::use_future)
                      .get();
    ASSERT_EQ(answer.ok(), c.ok);
    // The assertion above makes this safe to evaluate: the condition picks the value of a success
    // or the error of a failure, and the other side is not touched.
    EXPECT_EQ(c.ok ? *answer : answer.error().message, c.answer);
    EXPECT_TRUE(fs::is_empty(dirs.local() / "cli-turns"));
  }
}

// Run on the runtime's I/O threads with the disk check set to abort: the request's files are
// read and written only through the blocking pool it is given.
TEST_F(CliRequests, TheRequestsFileWorkRunsOnTheBlockingPool) {
  // Runs inside the child process of the death test and returns its exit code. The variable is set
  // there, so the check does not reach the other tests of this process.
  auto requests = [&]() -> int {
    ::setenv("QV_IO_THREAD_CHECK", "abort", 1);
    // Claude Code's settings and the user's Codex sign-in are read; Codex's answer file too.
    const fs::path home_dir = dirs.root().path() / "home";
    fs::create_directories(home_dir / ".claude");
    std::ofstream(home_dir / ".claude" / "settings.json") << R"({"env":{"A":"1"}})";
    fs::create_directories(home_dir / ".codex");
    std::ofstream(home_dir / ".codex" / "auth.json") << "{}";
    script(bin / "claude", R"(/bin/cat > /dev/null; printf '%s' '{"result":"From Claude."}')");
    script(bin / "codex",
           "/bin/cat > /dev/null; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && echo 'From Codex.' > \"$a\"; "
           "prev=\"$a\"; done");
    // Counted from the runtime's threads and read from the one that waits, hence atomic.
    std::atomic<int> hops{0};
    // Stands in for the pool that a caller would pass: it counts the call and then moves the work
    // to the blocking threads, resuming the request when the work is done.
    FileWork pool = [&](std::function<void()> work) -> Task<void> {
      ++hops;
      co_await rt.run_blocking(std::move(work));
    };
    int failed = 0;
    for (const auto& [provider, expected] : std::vector<std::pair<std::string, std::string>>{
             {"claude-code", "From Claude."}, {"codex-cli", "From Codex."}}) {
      CliRequestEngine engine{"Agent", provider, ""};
      auto answer =
          asio::co_spawn(rt.executor(), run_cli_engine(20s, engine, "System text.", "User text.", false, pool),
                         asio::use_future)
              .get();
      if (!answer || *answer != expected) ++failed;
    }
    // Requiring at least one hop rules out a run that ignored the pool it was given. Any failed
    // condition gives 3, which differs from the 0 expected below.
    return failed == 0 && hops > 0 && fs::is_empty(dirs.local() / "cli-turns") ? 0 : 3;
  };
  // The threadsafe style starts the test program anew for the child, so the fixture and its
  // runtime are built there with live threads. A plain fork would copy the calling thread alone,
  // and the coroutines would wait for threads that do not exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(requests()), ::testing::ExitedWithCode(0), "");
}

TEST_F(CliRequests, AFailingExitWithAnAnswerStillAnswers) {
  // The answer is complete before the script leaves with status 3. A usable answer outweighs the
  // exit status, so the request succeeds.
  program("claude", R"(printf '%s' '{"result":"Here."}'; exit 3)");
  auto answer = ask("claude-code");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, "Here.");
}

TEST_F(CliRequests, AProgramThatNeverEndsTakesTooLongAndLeavesNothingRunning) {
  // The shell records its own id and that of a `sleep` in the background, then waits. The `sleep`
  // is a separate process that inherits the output pipe, so ending the shell alone would leave it
  // running with the pipe open. Both ids must be written within the 500 ms limit, since std::stoi
  // below throws on empty text.
  program("claude", "echo $$ > " + (seen / "pid").string() + "; /bin/sleep 1000 & echo $! > " +
                        (seen / "child").string() + "; wait");
  auto answer = ask("claude-code", "", false, 500ms);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "Agent took too long.");
  // A killed process is gone a moment after the signal, not at once.
  for (const char* file : {"pid", "child"}) {
    const pid_t pid = std::stoi(read(seen / file));
    EXPECT_TRUE(test::eventually([pid] { return !running(pid); }, 5s)) << file << " still runs";
  }
  EXPECT_TRUE(fs::is_empty(dirs.local() / "cli-turns"));
}

}  // namespace
}  // namespace qv::coding
