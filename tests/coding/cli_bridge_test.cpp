// The command of a CLI chat turn per engine: arguments, environment and the configuration
// files that make the hook program the only MCP server; and the prompt of the turn.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/coding/cli_bridge.h"
#include "app/coding/cli_prompt.h"
#include "app/core/json.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the tests compare the exact bytes that were written. A file that cannot be
// opened gives an empty string, which then shows up as a failed comparison.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the first entry with that name. The "<unset>" marker keeps a variable that was never
// passed apart from one passed with an empty value.
std::string env_of(const EngineLaunch& launch, const std::string& name) {
  for (const auto& [key, value] : launch.env)
    if (key == name) return value;
  return "<unset>";
}

// Each test gets fresh application folders and a fresh turn folder. turn() builds the input,
// launch() prepares it, and the tests then compare the returned arguments and environment with the
// files left in the turn folder.
class CliBridge : public ::testing::Test {
 protected:
  BridgeTurn turn(std::string engine, std::string model = "") {
    BridgeTurn t;
    t.engine_id = std::move(engine);
    t.model = std::move(model);
    t.program = "/opt/agent";
    t.turn_folder = folder.path();
    t.token = std::string(48, 'a');
    // The quote and the backslash force every configuration format to escape the path:
    // /opt/q"h\ook has to come out as /opt/q\"h\\ook inside a quoted string.
    t.hook_program = "/opt/q\"h\\ook";
    return t;
  }
  // A failed preparation is recorded with its message and yields an empty launch, so the caller's
  // comparisons fail normally instead of dereferencing an error.
  BridgeLaunch launch(BridgeTurn t) {
    auto made = prepare_bridge_launch(t);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    return made.ok() ? *made : BridgeLaunch{};
  }
  // The expected configurations name this path and not the token itself. It is spliced in
  // unescaped, so the temp folder's path must hold no quote or backslash.
  std::string token_path() const { return (folder.path() / "token").string(); }

  test::TempAppDirs dirs;
  test::TempDir folder;
  // Must stay below dirs, because members are built in declaration order and this initializer
  // reads dirs.
  test::ScopedEnv home{"HOME", (dirs.root().path() / "home").string()};
};

TEST_F(CliBridge, ClaudeCodeGetsAnMcpFileAndMayUseOnlyTheBridge) {
  // All three ids, the empty one included, must give the same launch. The passes share one turn
  // folder, so the later ones prepare over files that already exist.
  for (const std::string engine : {"claude-code", "claude", ""}) {
    SCOPED_TRACE(engine);
    auto made = launch(turn(engine, "opus"));
    EXPECT_EQ(read(made.token_file), std::string(48, 'a'));
    EXPECT_EQ(made.token_file, folder.path() / "token");
    const std::string mcp = (folder.path() / "mcp.json").string();
    // The empty strings are arguments in their own right: without them, --setting-sources and
    // --tools would take the next flag as their value.
    EXPECT_EQ(made.launch.args,
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--setting-sources", "",
                                        "--strict-mcp-config", "--tools", "", "--allowedTools", "mcp__quonvelli",
                                        "--no-session-persistence", "--mcp-config", mcp, "--model", "opus"}));
    // In a raw string the backslashes are literal, so this is the file's exact text and key order
    // counts too.
    EXPECT_EQ(read(mcp), R"({"mcpServers":{"quonvelli":{"type":"stdio","command":"/opt/q\"h\\ook","args":["mcp","--token-file",")" +
                             token_path() + R"("]}}})");
    // Milliseconds: the same 900 seconds that the Codex overrides give as tool_timeout_sec.
    EXPECT_EQ(env_of(made.launch, "MCP_TOOL_TIMEOUT"), "900000");
    EXPECT_EQ(made.launch.program, "/opt/agent");
  }
}

TEST_F(CliBridge, CodexGetsOverridesWithQuotedPathsAndReadsThePromptLast) {
  auto made = launch(turn("codex-cli"));
  const std::vector<std::string> want = {
      "exec", "--json", "--skip-git-repo-check", "--ephemeral", "-s", "read-only",
      "-c", R"(mcp_servers.quonvelli.command="/opt/q\"h\\ook")",
      "-c", R"(mcp_servers.quonvelli.args=["mcp","--token-file",")" + token_path() + R"("])",
      "-c", R"(mcp_servers.quonvelli.default_tools_approval_mode="approve")",
      "-c", "mcp_servers.quonvelli.tool_timeout_sec=900",
      // What the hook program needs to find the relay, since Codex clears its MCP servers'
      // environment.
      "-c", R"(mcp_servers.quonvelli.env_vars=["XDG_RUNTIME_DIR","LOCALAPPDATA","XDG_STATE_HOME","HOME"])",
      "-c", R"(approval_policy="never")", "-"};
  EXPECT_EQ(made.launch.args, want);
  EXPECT_EQ(env_of(made.launch, "CODEX_HOME"), (dirs.local() / "codex-home").string());
  auto with_model = launch(turn("codex-cli", "gpt-5"));
  // Stops the test before end() - 3 could reach in front of a short list.
  ASSERT_GE(with_model.launch.args.size(), 3u);
  // The model has to go in before the closing "-", which tells Codex to read the prompt from
  // standard input.
  EXPECT_EQ(std::vector<std::string>(with_model.launch.args.end() - 3, with_model.launch.args.end()),
            (std::vector<std::string>{"-m", "gpt-5", "-"}));
  EXPECT_EQ(quoted_override(R"(C:\A\b.exe)"), R"("C:\\A\\b.exe")");
}

TEST_F(CliBridge, GeminiGetsSystemSettingsAndTrustsItsRun) {
  auto made = launch(turn("gemini-cli", "gemini-2.5-pro"));
  const fs::path settings = folder.path() / "gemini.json";
  EXPECT_EQ(made.launch.args, (std::vector<std::string>{"--output-format", "stream-json", "--allowed-mcp-server-names",
                                                        "quonvelli", "-m", "gemini-2.5-pro"}));
  // The settings file is not among the arguments, so this variable is the only way the launch
  // points to it.
  EXPECT_EQ(env_of(made.launch, "GEMINI_CLI_SYSTEM_SETTINGS_PATH"), settings.string());
  EXPECT_EQ(env_of(made.launch, "GEMINI_CLI_TRUST_WORKSPACE"), "true");
  EXPECT_EQ(read(settings),
            R"({"mcpServers":{"quonvelli":{"command":"/opt/q\"h\\ook","args":["mcp","--token-file",")" + token_path() +
                R"("],"trust":true,"timeout":900000}},"mcp":{"allowed":["quonvelli"]},"tools":{"exclude":["run_shell_command","write_file","replace","read_file","read_many_files","glob","search_file_content","list_directory","web_fetch","google_web_search","save_memory","write_todos"]},"telemetry":{"enabled":false},"privacy":{"usageStatisticsEnabled":false}})");
}

TEST_F(CliBridge, OpenCodeGetsItsConfigurationFromTheEnvironmentWithoutStandalone) {
  auto made = launch(turn("opencode-cli"));
  EXPECT_EQ(made.launch.args, (std::vector<std::string>{"run", "--format", "json"}));
  const fs::path home = dirs.local() / "opencode-home";
  // Nothing in the test creates this folder, so the preparation must have done it.
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(env_of(made.launch, "XDG_CONFIG_HOME"), home.string());
  EXPECT_EQ(env_of(made.launch, "OPENCODE_DISABLE_CLAUDE_CODE"), "1");
  EXPECT_EQ(env_of(made.launch, "OPENCODE_DISABLE_AUTOUPDATE"), "1");
  // The whole configuration travels in this variable. The text comparison also fixes the order of
  // the rules: "*" shuts every tool off first, then "quonvelli_*" opens the bridge's tools again.
  EXPECT_EQ(env_of(made.launch, "OPENCODE_CONFIG_CONTENT"),
            R"({"$schema":"https://opencode.ai/config.json","mcp":{"quonvelli":{"type":"local","enabled":true,"command":["/opt/q\"h\\ook","mcp","--token-file",")" +
                token_path() +
                R"("],"timeout":900000}},"tools":{"*":false,"quonvelli_*":true},"permission":{"*":"deny","quonvelli_*":"allow"},"share":"disabled","autoupdate":false})");
  EXPECT_EQ(launch(turn("opencode-cli", "p/m")).launch.args,
            (std::vector<std::string>{"run", "--format", "json", "-m", "p/m"}));
}

TEST_F(CliBridge, AFolderThatCannotBeWrittenFailsTheSetup) {
  BridgeTurn t = turn("claude-code");
  // The parent exists but "gone" does not, and the preparation must report that instead of
  // creating it. The test calls prepare_bridge_launch directly because launch() would count the
  // error as a test failure.
  t.turn_folder = folder.path() / "gone";
  auto made = prepare_bridge_launch(t);
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().message.starts_with("Could not prepare the CLI turn: ")) << made.error().message;
}

TEST(CliPrompt, BlocksAppearOnlyWhenTheyHaveSomethingToSay) {
  struct Case {
    std::string name;
    CliPromptParts parts;
    std::string want;
  };
  const std::string head = "<quonvelli-instructions>\nBe kind.\n</quonvelli-instructions>\n\n";
  const std::string tail = "The person's message, to answer now:\nHi?\n";
  // An absent summary leaves its block out, while a stored but empty one keeps the block around an
  // empty line. An excerpt of nothing but whitespace counts as absent.
  const std::vector<Case> cases = {
      {"a new conversation", {"Be kind.", std::nullopt, "", "Hi?"}, head + tail},
      {"a blank excerpt", {"Be kind.", std::nullopt, " \n ", "Hi?"}, head + tail},
      {"an empty stored summary", {"Be kind.", "", "", "Hi?"},
       head + "<conversation-summary>\n\n</conversation-summary>\n\n" + tail},
      {"summary and excerpt", {"Be kind.", "Talked about cats.", "Person: a\nYou: b", "Hi?"},
       head + "<conversation-summary>\nTalked about cats.\n</conversation-summary>\n\n<recent-conversation>\nPerson: "
              "a\nYou: b\n</recent-conversation>\n\n" +
           tail},
  };
  for (const auto& c : cases) EXPECT_EQ(build_cli_turn_prompt(c.parts), c.want) << c.name;
}

TEST(CliPrompt, ALongExcerptKeepsItsEndWithoutSplittingACharacter) {
  // Cuts out the text between the excerpt's tags. The prompt must contain the block, since a
  // failed find is not handled.
  auto recent = [](const std::string& prompt) {
    const std::string open = "<recent-conversation>\n";
    const auto from = prompt.find(open) + open.size();
    return prompt.substr(from, prompt.find("\n</recent-conversation>") - from);
  };
  const std::string body(23999, 'x');
  // 24,001 bytes starting with a 2-byte character: both of its bytes go.
  EXPECT_EQ(recent(build_cli_turn_prompt({"s", std::nullopt, "\xC3\xA9" + body, "m"})), body);
  // Exactly at the limit nothing is cut. With "zz" in front the excerpt has 24,002 bytes, so the
  // two oldest go and the same 24,000 remain.
  const std::string exact(24000, 'y');
  EXPECT_EQ(recent(build_cli_turn_prompt({"s", std::nullopt, exact, "m"})), exact);
  EXPECT_EQ(recent(build_cli_turn_prompt({"s", std::nullopt, "zz" + exact, "m"})), exact);
}

}  // namespace
}  // namespace qv::coding
