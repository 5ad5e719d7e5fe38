// The coding-agent engines: the table, the search for their programs on a temporary PATH
// (with programs planted where they must never be found), the folders of the runs, the
// private Codex home, and real child processes standing in for the engines' programs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/coding/cli_engine.h"
#include "app/core/utf8.h"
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

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void script(const fs::path& file, const std::string& body, mode_t mode = 0755) {
  write(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), mode);
}

unsigned mode_of(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs `task` on `rt` to its end.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

TEST(CliEngineTable, AnUnknownIdFallsBackToClaudeCode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"codex-cli", "Codex CLI"}, {"opencode-cli", "OpenCode"}, {"gemini-cli", "Gemini CLI"},
      {"claude-code", "Claude Code"}, {"", "Claude Code"}, {"Codex-CLI", "Claude Code"}, {"codex-cli ", "Claude Code"}};
  for (const auto& [id, name] : cases) EXPECT_EQ(find_cli_engine(id).name, name) << id;
  ASSERT_EQ(cli_engines().size(), 4u);
  EXPECT_EQ(cli_engines()[1].program, "codex");
  EXPECT_EQ(cli_engines()[3].install_hint, "Install the Gemini CLI and sign in with `gemini` once.");
  // An empty model id means the program's own default.
  for (const auto& engine : cli_engines()) EXPECT_EQ(engine.models.front().id, "") << engine.id;
}

TEST(CliProgramSearch, OnlyFoldersNoOtherUserCanChangeAreSearched) {
  struct Case {
    std::string name;
    std::string path;  // "{cwd}" and "{root}" filled in
    std::optional<std::string> found;  // relative to the root
  };
  test::TempDir root;
  // Folders of the layout: a and b hold the program, "empty" does not, the current folder
  // holds one, "shared" and "sticky" are open to everyone, "loose" holds one anyone may
  // rewrite, "plain" one without an execute bit, "nested" a folder of the program's name.
  for (const char* dir : {"a", "b", "empty", "cwd", "shared", "sticky", "loose", "plain", "nested/claude"})
    fs::create_directories(root / dir);
  for (const char* dir : {"a", "b", "cwd", "shared", "sticky"}) script(root / dir / "claude", "echo planted\n");
  script(root / "loose" / "claude", "echo planted\n");
  ::chmod((root / "loose" / "claude").c_str(), 0777);
  script(root / "plain" / "claude", "echo planted\n", 0644);
  ::chmod((root / "shared").c_str(), 0777);
  ::chmod((root / "sticky").c_str(), 01777);
  const std::string r = root.path().string();
  const std::vector<Case> cases = {
      {"an earlier folder wins", r + "/a:" + r + "/b", "a/claude"},
      {"a trailing separator on a folder", r + "/b/:" + r + "/a", "b/claude"},
      {"a dot entry is not the current folder", ".:" + r + "/empty", std::nullopt},
      {"an empty entry is not the current folder", ":" + r + "/empty:", std::nullopt},
      {"a relative entry is skipped", "cwd:" + r + "/empty", std::nullopt},
      {"a folder everyone may write to", r + "/shared:" + r + "/b", "b/claude"},
      {"a sticky folder everyone may write to", r + "/sticky", std::nullopt},
      {"a program anyone may rewrite", r + "/loose:" + r + "/a", "a/claude"},
      {"a file without an execute bit", r + "/plain:" + r + "/b", "b/claude"},
      {"a folder of the program's name", r + "/nested:" + r + "/b", "b/claude"},
      {"a missing folder", r + "/gone:" + r + "/a", "a/claude"},
  };
  const fs::path before = fs::current_path();
  fs::current_path(root / "cwd");
  for (const auto& c : cases) {
    test::ScopedEnv path("PATH", c.path);
    auto found = find_cli_program("claude");
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(root / *c.found) : std::nullopt) << c.name;
  }
  {
    test::ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(find_cli_program("claude"), std::nullopt) << "PATH unset";
  }
  fs::current_path(before);
}

TEST(CliRunFolders, TurnFoldersAreFreshAndTheirFilesPrivate) {
  test::TempAppDirs dirs;
  auto work = cli_work_dir();
  ASSERT_TRUE(work) << work.error().message;
  EXPECT_EQ(*work, dirs.local() / "cli-work");
  EXPECT_TRUE(fs::is_directory(*work));

  auto first = new_cli_turn_dir();
  auto second = new_cli_turn_dir();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), dirs.local() / "cli-turns");
  const std::string name = first->filename().string();
  ASSERT_EQ(name.size(), 33u) << name;
  EXPECT_EQ(name[0], 't');
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 1), std::string::npos) << name;

  write(*first / "system.txt", "an older, longer text");
  auto file = write_turn_file(*first, "system.txt", "short");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, *first / "system.txt");
  EXPECT_EQ(read(*file), "short");
  EXPECT_EQ(mode_of(*file), 0600u);

  auto missing = write_turn_file(*first / "gone", "system.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not prepare the CLI turn: No such file or directory");
}

TEST(CliCodexHome, TheUsersSignInIsCopiedPrivatelyAndAgainWhenItChanges) {
  test::TempAppDirs dirs;
  test::TempDir profile;
  test::ScopedEnv home("HOME", profile.path().string());
  test::ScopedEnv codex_home("CODEX_HOME", std::nullopt);
  const fs::path user = profile / ".codex" / "auth.json";
  const fs::path copy = dirs.local() / "codex-home" / "auth.json";

  auto prepared = prepare_codex_home();
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(*prepared, dirs.local() / "codex-home");
  EXPECT_FALSE(fs::exists(copy)) << "nothing to copy before the user signed in";

  write(user, R"({"tokens":"first"})");
  ::chmod(user.c_str(), 0644);
  ASSERT_TRUE(prepare_codex_home());
  EXPECT_EQ(read(copy), R"({"tokens":"first"})");
  EXPECT_EQ(mode_of(copy), 0600u) << "a sign-in is never readable by other users";

  // Codex refreshed the token in the private copy: the user's older file does not undo it.
  write(copy, R"({"tokens":"refreshed"})");
  ASSERT_TRUE(prepare_codex_home());
  EXPECT_EQ(read(copy), R"({"tokens":"refreshed"})");

  // The user signed in again: the new sign-in replaces the copy.
  write(user, R"({"tokens":"second"})");
  ASSERT_TRUE(prepare_codex_home());
  EXPECT_EQ(read(copy), R"({"tokens":"second"})");
  EXPECT_EQ(mode_of(copy), 0600u);

  // CODEX_HOME names the user's Codex home in place of ~/.codex.
  test::TempDir elsewhere;
  test::ScopedEnv named("CODEX_HOME", elsewhere.path().string());
  write(elsewhere / "auth.json", R"({"tokens":"named"})");
  ASSERT_TRUE(prepare_codex_home());
  EXPECT_EQ(read(copy), R"({"tokens":"named"})");
}

struct Engines {
  test::TempAppDirs dirs;
  test::TempDir bin;
  test::TempDir seen;
  AsyncRuntime rt{2, 2};

  EngineLaunch launch(const std::string& body, std::vector<std::string> args = {}) {
    script(bin / "engine", body);
    EngineLaunch l;
    l.program = bin / "engine";
    l.args = std::move(args);
    return l;
  }
};

TEST(CliEngineRuns, ThePromptGoesInAndTheWholeOutputComesBack) {
  Engines e;
  // Both ways past a pipe's room: a program that echoes as it reads needs both read at once.
  std::string prompt;
  for (int i = 0; prompt.size() < 1'000'000; ++i) prompt += "line " + std::to_string(i) + "\n";
  auto launch = e.launch("pwd > " + (e.seen / "cwd").string() + "; echo \"$1 $ENGINE_MARK\" > " +
                             (e.seen / "args").string() +
                             "; head -c 300000 /dev/zero >&2; /bin/cat; exit 3\n",
                         {"--print"});
  launch.env = {{"ENGINE_MARK", "marked"}};
  auto ran = run(e.rt, run_engine_program(launch, prompt, 60s));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->status.code, 3);
  EXPECT_EQ(ran->out.size(), prompt.size());
  EXPECT_TRUE(ran->out == prompt);
  EXPECT_EQ(read(e.seen / "cwd"), (e.dirs.local() / "cli-work").string() + "\n");
  EXPECT_EQ(read(e.seen / "args"), "--print marked\n");
}

// The prompt is larger than a pipe holds: a program that never reads it cannot have taken it.
TEST(CliEngineRuns, AProgramThatNeverReadsItsPromptEndsTheRunAsNotTakingIt) {
  Engines e;
  auto launch = e.launch("exec 0<&-; echo answered; exec /bin/sleep 60\n");
  const auto began = std::chrono::steady_clock::now();
  auto ran = run(e.rt, run_engine_program(launch, std::string(4 << 20, 'p'), 60s));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->prompt_refused, std::optional<std::string>("Broken pipe"));
  EXPECT_FALSE(ran->timed_out);
  // Killed, not waited for.
  EXPECT_EQ(ran->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST(CliEngineRuns, TheTimeLimitAndAnAbandonedRunKillTheProgram) {
  Engines e;
  const fs::path pid_file = e.seen / "pid";
  auto launch = e.launch("echo $$ > " + pid_file.string() + "; exec /bin/sleep 60\n");
  const auto began = std::chrono::steady_clock::now();
  auto ran = run(e.rt, run_engine_program(launch, "", 300ms));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  // Abandoned from outside: the run's task loses a race and its program goes with it.
  fs::remove(pid_file);
  auto abandoned = [&]() -> Task<bool> {
    auto running = run_engine_program(launch, "", 60s);
    auto watch = [&]() -> Task<void> {
      while (!fs::exists(pid_file) || read(pid_file).empty()) co_await sleep_for(20ms);
    };
    auto watching = watch();
    auto which = co_await first_of(std::move(running), std::move(watching));
    co_return which.index() == 1;
  };
  EXPECT_TRUE(run(e.rt, abandoned()));
  const pid_t pid = std::stoi(read(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its run";
}

TEST(CliEngineRuns, AMissingProgramIsAnError) {
  Engines e;
  EngineLaunch launch;
  launch.program = e.bin / "absent";
  auto ran = run(e.rt, run_engine_program(launch, "", 10s));
  EXPECT_FALSE(ran);
}

TEST(CliOutputTail, KeepsTheLastLinesAndReadsToTheEnd) {
  struct Case {
    std::string name;
    std::string body;  // what the program writes
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"short lines past the limit",
       "i=0; while [ $i -lt 1000 ]; do printf '%08d\\n' $i; i=$((i+1)); done\n",
       [](const std::string& tail) {
         // 1000 lines of 9 bytes: the tail is the last 4000 bytes.
         std::string all;
         for (int i = 0; i < 1000; ++i) all += fmt::format("{:08d}\n", i);
         EXPECT_EQ(tail, all.substr(all.size() - 4000));
       }},
      {"carriage returns and an unfinished last line", "printf 'one\\r\\ntwo\\nthree'\n",
       [](const std::string& tail) { EXPECT_EQ(tail, "one\ntwo\nthree\n"); }},
      {"a line that is not UTF-8, then much more",
       "printf 'bad \\377 byte\\n'; head -c 300000 /dev/zero | tr '\\0' 'x' | fold -w 100; echo; echo end\n",
       [](const std::string& tail) {
         EXPECT_TRUE(tail.ends_with("x\nend\n")) << tail.substr(tail.size() > 40 ? tail.size() - 40 : 0);
         EXPECT_LE(tail.size(), kOutputTailBytes);
       }},
      {"a line that is not UTF-8 is kept lossily", "printf 'bad \\377 byte\\nafter\\n'\n",
       [](const std::string& tail) { EXPECT_EQ(tail, "bad \xEF\xBF\xBD byte\nafter\n"); }},
      {"a cut inside a character",
       // 3-byte characters: 4000 is no multiple of the line length, so the cut lands mid-character.
       "i=0; while [ $i -lt 3000 ]; do printf '\\342\\202\\254\\342\\202\\254\\n'; i=$((i+1)); done\n",
       [](const std::string& tail) {
         EXPECT_TRUE(is_valid_utf8(tail));
         EXPECT_LE(tail.size(), kOutputTailBytes);
         EXPECT_GE(tail.size(), kOutputTailBytes - 3);
         EXPECT_TRUE(tail.ends_with("\xE2\x82\xAC\xE2\x82\xAC\n"));
       }},
      {"one long line without line feeds", "head -c 100000 /dev/zero | tr '\\0' 'y'; printf 'z'\n",
       [](const std::string& tail) { EXPECT_EQ(tail, std::string(3998, 'y') + "z\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engines e;
    auto child = start_engine_program(e.launch(c.body), platform::Stdio::null);
    ASSERT_TRUE(child) << child.error().message;
    (*child)->stdin_pipe().reset();
    std::string tail = run(e.rt, read_output_tail(std::move((*child)->stdout_pipe())));
    c.check(tail);
    // The program was never left blocked on a full pipe.
    EXPECT_TRUE((*child)->wait_for(30s).has_value());
  }
}

}  // namespace
}  // namespace qv::coding
