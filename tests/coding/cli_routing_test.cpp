// Routing decisions through a coding-agent program: scripted stand-ins for Claude Code and
// Codex on the search path record what they were given and answer as the real ones do.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/coding/cli_engine.h"
#include "app/coding/cli_routing.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;

// Runs cli_routing_decision against shell scripts placed on a search path of their own, then
// checks both the decision it returns and what the scripts were given. Each test first builds a
// Programs, which writes the scripts and points PATH and HOME at temporary folders, and only then
// asks for a decision. The scripts leave their arguments, input and surroundings as files in the
// seen folder, which the test reads back while the Programs is still alive.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the text is complete before the mode
// changes and before anyone runs the file; Linux refuses to execute a file that is still open for
// writing.
void script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  ::chmod(file.c_str(), 0755);
}

OrderedJson schema() {
  OrderedJson s = OrderedJson::object();
  s["type"] = "object";
  s["required"] = OrderedJson::array({"asks"});
  return s;
}

// Member order matters: the constructor builds PATH and HOME from bin and dirs, so those must be
// initialized first. Destruction runs in reverse, so the environment objects go before the folders
// they name.
struct Programs {
  test::TempAppDirs dirs;
  test::TempDir bin;
  test::TempDir seen;  // what the program was given
  test::ScopedEnv path{"PATH", std::nullopt};
  test::ScopedEnv home{"HOME", std::nullopt};

  // The output is pasted between single quotes in the script, so it must contain no single quote
  // itself. Printing it with '%s' leaves its backslashes and percent signs untouched.
  explicit Programs(const std::string& claude_output, int claude_exit = 0, bool with_claude = true,
                    bool with_codex = false)
      : path("PATH", bin.path().string()), home("HOME", (dirs.root().path() / "home").string()) {
    // Only the shell's own commands and absolute paths: the search path holds these alone.
    const std::string record = "printf '%s\\n' \"$@\" > " + (seen / "args").string() + "; /bin/cat > " +
                               (seen / "stdin").string() + "; ";
    // The loop remembers the previous argument, so when prev is the flag, a is the path that
    // follows it. The exit code comes last, so a failing program has still printed its whole
    // output.
    if (with_claude) {
      // The system text file is gone once the decision ends: keep a copy.
      script(bin / "claude", record + "prev=''; for a in \"$@\"; do [ \"$prev\" = --system-prompt-file ] && /bin/cp \"$a\" " +
                                 (seen / "system").string() + "; prev=\"$a\"; done; pwd > " + (seen / "cwd").string() +
                                 "; printf '%s' '" + claude_output + "'; exit " + std::to_string(claude_exit) + "\n");
    }
    // This one answers through the file named after -o, not its standard output, and pads the JSON
    // with a space on each side. It records into the same args and stdin files as the other
    // script, so the last to run overwrites them.
    if (with_codex)
      script(bin / "codex", record + "prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && printf '%s' ' {\"asks\":true} ' > \"$a\"; "
                                     "prev=\"$a\"; done; echo \"$CODEX_HOME\" > " +
                                (seen / "codex_home").string() + "\n");
  }
};

TEST(CliRouting, ClaudeCodesAnswerIsRead) {
  struct Case {
    std::string name;
    std::string output;
    int exit;
    std::optional<std::string> answer;
  };
  // The refused cases with is_error or exit 1 carry a good structured_output, so only the error
  // mark or the exit code can explain the refusal. In the first case "x" is no JSON, so the answer
  // must come from structured_output. "[1]" does parse, but to a list.
  const std::vector<Case> cases = {
      {"structured output", R"({"is_error":false,"structured_output":{"asks":true},"result":"x"})", 0, R"({"asks":true})"},
      {"fenced result", R"({"result":"```json{\"asks\":false}```"})", 0, R"({"asks":false})"},
      {"fenced on lines of their own", R"({"result":"```json\n{\"asks\":false}\n```"})", 0, R"({"asks":false})"},
      {"an error", R"({"is_error":true,"structured_output":{"asks":true}})", 0, std::nullopt},
      {"a failing exit", R"({"structured_output":{"asks":true}})", 1, std::nullopt},
      {"not JSON", "sorry", 0, std::nullopt},
      {"a result that is no object", R"({"result":"[1]"})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Programs programs(c.output, c.exit);
    auto answer = cli_routing_decision("Who answers?", schema());
    EXPECT_EQ(answer ? std::optional<std::string>(answer->dump()) : std::nullopt, c.answer) << c.name;
  }
}

TEST(CliRouting, ClaudeCodeGetsTheSchemaTheSystemTextAndTheInputAlone) {
  Programs programs(R"({"structured_output":{"asks":true}})");
  ASSERT_TRUE(cli_routing_decision("Who answers?", schema()));
  EXPECT_EQ(read(programs.seen / "stdin"), "Who answers?");
  EXPECT_EQ(read(programs.seen / "system"), kRoutingSystemText);
  // Each argument is recorded on a line of its own, so an empty one shows as an empty line:
  // "--tools\n\n" is the flag followed by an empty value.
  const std::string args = read(programs.seen / "args");
  EXPECT_TRUE(args.starts_with("-p\n--model\nhaiku\n--effort\nlow\n--output-format\njson\n--setting-sources\n\n"
                               "--strict-mcp-config\n--tools\n\n--no-session-persistence\n--system-prompt-file\n"))
      << args;
  EXPECT_TRUE(args.ends_with("--json-schema\n" + schema().dump() + "\n")) << args;
  // The substr drops the newline that pwd prints. The expected path is made canonical so that a
  // symbolic link in the temporary folder's path does not matter; canonical also throws if the
  // folder does not exist.
  EXPECT_EQ(fs::path(read(programs.seen / "cwd").substr(0, read(programs.seen / "cwd").size() - 1)),
            fs::canonical(programs.dirs.local() / "cli-work"));
  // The turn folder goes with the decision.
  EXPECT_TRUE(fs::is_empty(programs.dirs.local() / "cli-turns"));
}

TEST(CliRouting, CodexAnswersThroughItsAnswerFileWithItsOwnHome) {
  Programs programs("", 0, /*with_claude=*/false, /*with_codex=*/true);
  EXPECT_EQ(first_installed_cli_engine(), std::optional<std::string>("codex-cli"));
  auto answer = cli_routing_decision("Who answers?", schema());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"asks":true})");
  // Here the system text travels in the input, ahead of the question and a blank line, where
  // Claude Code gets it as a file.
  EXPECT_EQ(read(programs.seen / "stdin"), std::string(kRoutingSystemText) + "\n\nWho answers?");
  EXPECT_EQ(read(programs.seen / "codex_home"), (programs.dirs.local() / "codex-home").string() + "\n");
  const std::string args = read(programs.seen / "args");
  EXPECT_TRUE(args.starts_with("exec\n--json\n--ephemeral\n--ignore-user-config\n--skip-git-repo-check\n-s\nread-only\n"
                               "-c\nmodel_reasoning_effort=\"low\"\n-c\napproval_policy=\"never\"\n--output-schema\n"))
      << args;
  // The leading newline makes sure the last argument is exactly "-" and not merely something that
  // ends in a dash.
  EXPECT_TRUE(args.ends_with("\n-\n")) << args;
}

TEST(CliRouting, ClaudeCodeGoesFirstWhenBothAreInstalled) {
  // The two scripts give opposite answers, false here and true from codex, so the answer shows
  // which one was asked.
  Programs programs(R"({"structured_output":{"asks":false}})", 0, /*with_claude=*/true, /*with_codex=*/true);
  EXPECT_EQ(first_installed_cli_engine(), std::optional<std::string>("claude-code"));
  auto answer = cli_routing_decision("Who answers?", schema());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"asks":false})");
  EXPECT_TRUE(read(programs.seen / "args").starts_with("-p\n"));
}

TEST(CliRouting, CodexAnswersThatAreNoObjectGiveNothing) {
  for (const std::string written : {"", "  ", "[1]", "not json"}) {
    SCOPED_TRACE(written);
    Programs programs("", 0, /*with_claude=*/false, /*with_codex=*/false);
    // The closing assignment to prev succeeds, so the script exits with 0 and the refusal can only
    // come from what was written to the answer file.
    script(programs.bin / "codex", "/bin/cat > /dev/null; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && printf '%s' '" +
                                       written + "' > \"$a\"; prev=\"$a\"; done\n");
    EXPECT_EQ(cli_routing_decision("Who answers?", schema()), std::nullopt);
  }
  // A good answer with a failing exit is no decision either.
  Programs failing("", 0, /*with_claude=*/false, /*with_codex=*/false);
  script(failing.bin / "codex", "/bin/cat > /dev/null; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && printf '%s' "
                                "'{\"asks\":true}' > \"$a\"; prev=\"$a\"; done; exit 1\n");
  EXPECT_EQ(cli_routing_decision("Who answers?", schema()), std::nullopt);
}

TEST(CliRouting, AProgramPastTheLimitIsKilledAndGivesNothing) {
  Programs programs("", 0, /*with_claude=*/false);
  // exec turns the shell into sleep under the same process id, so the recorded pid is that of the
  // program that has to die.
  script(programs.bin / "claude", "echo $$ > " + (programs.seen / "pid").string() + "; exec /bin/sleep 60\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(cli_routing_decision("Who answers?", schema(), std::chrono::milliseconds(300)), std::nullopt);
  // Half of the 60-second sleep: passing proves the call did not wait for the program, with room
  // for a slow machine beyond the 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  const pid_t pid = std::stoi(read(programs.seen / "pid"));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter stands two places after the parenthesis that closes the program's name: in
  // "12 (sleep) Z" that is index 9, and the letter is at 11. Searching from the end copes with
  // names that hold parentheses. No file means the process is gone; Z means it is dead but not yet
  // reaped.
  const auto close = text.rfind(')');
  EXPECT_TRUE(close == std::string::npos || text[close + 2] == 'Z') << "the program outlived its decision: " << text;
  EXPECT_TRUE(fs::is_empty(programs.dirs.local() / "cli-turns"));
}

TEST(CliRouting, NoProgramMeansNoAnswer) {
  Programs programs("", 0, /*with_claude=*/false);
  EXPECT_EQ(first_installed_cli_engine(), std::nullopt);
  EXPECT_EQ(cli_routing_decision("Who answers?", schema()), std::nullopt);
}

TEST(CliRouting, ClaudeCodesSettingsEnvironmentKeepsItsTextMembers) {
  test::TempDir home;
  test::ScopedEnv at("HOME", home.path().string());
  fs::create_directories(home / ".claude");
  // The file opens with a byte order mark, which must not stop the parse. B before A shows that
  // the file's order is kept, and the number N is left out.
  std::ofstream(home / ".claude" / "settings.json") << "\xEF\xBB\xBF{\"env\":{\"B\":\"2\",\"A\":\"1\",\"N\":3}}";
  EXPECT_EQ(claude_settings_env(), (std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"A", "1"}}));
  std::ofstream(home / ".claude" / "settings.json") << "{\"env\":[]}";
  EXPECT_TRUE(claude_settings_env().empty());
}

}  // namespace
}  // namespace qv::coding
