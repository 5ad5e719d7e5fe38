/*
 * Checks where each harness keeps its home and transcripts, first as plain path computation under
 * set environment variables, then as a scan of a temporary profile on disk. The scan tests share a
 * fixture that opens a store over a temporary home, clears PATH and sets the discovery switch. A
 * test lays out files, edits preferences, and only then scans, because the scan takes its switch,
 * project roots and grants from the runtime. Results come back as a snapshot whose entries are
 * looked up by harness id.
 */
#include "app/shared_memory/harnesses.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/shared_memory/discovery.h"
#include "app/shared_memory/status.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

TEST(HarnessCatalogue, HomesAndTranscriptFoldersFollowTheirVariables) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> homes;
    std::vector<std::string> folders;
  };
  // Relative values are ignored: CODEX_HOME set to "relative/codex" still gives /p/.codex. A
  // variable may also move only the transcripts, as the session folder of pi does: the home stays
  // /pi while the folder becomes /s.
  const Case cases[] = {
      {"claude", {}, {"/p/.claude"}, {"/p/.claude/projects"}},
      {"claude", {{"CLAUDE_CONFIG_DIR", "/cfg/claude"}}, {"/cfg/claude"}, {"/cfg/claude/projects"}},
      {"codex", {{"CODEX_HOME", "relative/codex"}}, {"/p/.codex"}, {"/p/.codex/sessions", "/p/.codex/archived_sessions"}},
      {"gemini", {{"GEMINI_CLI_HOME", "/g"}}, {"/g/.gemini"}, {"/g/.gemini/tmp"}},
      {"gemini", {}, {"/p/.gemini"}, {"/p/.gemini/tmp"}},
      {"copilot", {{"COPILOT_HOME", "/c"}}, {"/c"}, {"/c/session-state"}},
      {"continue", {}, {"/p/.continue"}, {"/p/.continue/sessions"}},
      {"pi", {{"PI_CODING_AGENT_DIR", "/pi"}}, {"/pi"}, {"/pi/sessions"}},
      {"pi", {{"PI_CODING_AGENT_DIR", "/pi"}, {"PI_CODING_AGENT_SESSION_DIR", "/s"}}, {"/pi"}, {"/s"}},
      {"pi", {}, {"/p/.pi/agent"}, {"/p/.pi/agent/sessions"}},
      {"vavedava", {{"VAVEDAVA_STATE_DIR", "/v"}}, {"/v"}, {"/v/agents"}},
      {"opencode", {}, {"/p/.local/share/opencode", "/p/.config/opencode"}, {}},
      {"opencode", {{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, {"/d/opencode", "/c/opencode"}, {}},
      {"cursor", {}, {"/p/.cursor"}, {}},
      {"aider", {}, {"/p/.aider.conf.yml"}, {}},
      {"quonvelli", {}, {}, {}},
  };
  // Has to hold each variable used in the cases above, otherwise a value from the shell running
  // the tests would leak into the rows that expect the default.
  const char* all[] = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "COPILOT_HOME", "CONTINUE_GLOBAL_DIR",
                       "PI_CODING_AGENT_DIR", "PI_CODING_AGENT_SESSION_DIR", "VAVEDAVA_STATE_DIR", "XDG_DATA_HOME",
                       "XDG_CONFIG_HOME"};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const char* name : all) env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    // Must follow the clearing loop; the other way round, the case's own values would be unset
    // again.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    const auto homes = harness_home_dir(c.id, "/p");
    EXPECT_EQ(texts(homes), c.homes) << c.id;
    EXPECT_EQ(texts(transcript_locations(c.id, homes)), c.folders) << c.id;
  }
  EXPECT_TRUE(transcript_locations("claude", {}).empty());
}

// Members are initialised in declaration order: the home must exist before it is made canonical,
// and PATH is cleared before the runtime opens, so programs installed on the machine cannot be
// found.
struct Discovery {
  StoreHome h;
  fs::path profile = fs::canonical(h.home.path());
  test::ScopedEnv path_env{"PATH", std::nullopt};
  Runtime runtime = h.open();

  explicit Discovery(bool on = true) {
    edit_preferences(runtime, [on](Preferences& p) { p.discovery = on; });
  }
  // The reference points into the snapshot, which must outlive it. An unknown id yields one static
  // default entry instead of a dangling reference.
  const HarnessInfo& of(const SharedMemorySnapshot& s, std::string_view id) {
    for (const auto& info : s.harnesses)
      if (info.id == id) return info;
    static HarnessInfo none;
    return none;
  }
};

void touch(const fs::path& file, bool executable = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  if (executable) ::chmod(file.c_str(), 0755);
}

TEST(HarnessDiscovery, RefusesWhileTheSwitchIsOffAndKeepsTheLastList) {
  Discovery d(false);
  // Seeds a recognisable earlier list, so that a refused scan can be shown to leave it alone.
  d.h.exec("INSERT INTO shared_meta(key,value) VALUES('discovery','[]')");
  auto s = discover_harness_installations(d.runtime);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Enable harness discovery before inspecting installations.");
  EXPECT_EQ(d.h.one_text("SELECT value FROM shared_meta WHERE key='discovery'"), "[]");
}

TEST(HarnessDiscovery, FindsFoldersConfigFilesAndProgramsWithoutFollowingLinks) {
  Discovery d;
  touch(d.profile / ".claude.json");
  fs::create_directories(d.profile / "real-codex");
  touch(d.profile / "real-codex" / "config.toml");
  fs::create_directory_symlink(d.profile / "real-codex", d.profile / ".codex");
  // Only bin3 may supply codex: bin1 is empty, bin2 holds a folder of that name, and bin4 comes
  // later on PATH, so codex.exe is not listed beside codex.cmd.
  const fs::path bin1 = d.profile / "bin1", bin2 = d.profile / "bin2", bin3 = d.profile / "bin3", bin4 = d.profile / "bin4";
  fs::create_directories(bin1);
  fs::create_directories(bin2 / "codex");  // a folder is no program
  touch(bin3 / "codex.cmd", true);
  touch(bin4 / "codex.exe", true);
  const fs::path project = d.profile / "work";
  touch(project / ".mcp.json");
  fs::create_directories(d.profile / "exports");
  // Overrides the fixture's cleared PATH. Being declared after the fixture, it is undone first.
  test::ScopedEnv path("PATH", "relative/bin:" + bin1.string() + ":" + bin2.string() + ":" + bin3.string() + ":" +
                                   bin4.string());
  edit_preferences(d.runtime, [&](Preferences& p) {
    p.projects = {{"w", project.string(), "local", {"claude"}, {}}, {"r", "relative/root", "local", {"claude"}, {}}};
    p.harnesses["opencode"] = HarnessPermission{.enabled = true, .read_sessions = true, .import_history = true,
                                                .roots = {(d.profile / "exports").string()}};
  });
  auto s = discover_harness_installations(d.runtime);
  ASSERT_TRUE(s.ok()) << s.error().message;
  const auto& claude = d.of(*s, "claude");
  EXPECT_TRUE(claude.detected);
  EXPECT_EQ(claude.locations,
            (std::vector<std::string>{(d.profile / ".claude.json").string(), (project / ".mcp.json").string()}));
  EXPECT_TRUE(claude.compatible);
  // The projects folder was not created here, so a source is listed even when it is not on disk.
  EXPECT_EQ(claude.sources, std::vector<std::string>{(d.profile / ".claude" / "projects").string()});
  const auto& codex = d.of(*s, "codex");
  EXPECT_EQ(codex.locations, std::vector<std::string>{(bin3 / "codex.cmd").string()});
  const auto& opencode = d.of(*s, "opencode");
  EXPECT_FALSE(opencode.detected);
  EXPECT_FALSE(opencode.compatible);  // granted, but no export in the folder
  EXPECT_TRUE(opencode.enabled);
  const auto& own = d.of(*s, "quonvelli");
  EXPECT_TRUE(own.detected);
  EXPECT_EQ(own.version.value_or(""), "0.1.1");
  EXPECT_FALSE(d.of(*s, "cursor").compatible);
  EXPECT_EQ(s->audit.at(0).operation, "discovery");
  EXPECT_EQ(s->audit.at(0).status, "complete");

  // The grant is unchanged; one JSON file in the granted root is enough to turn compatible from
  // false to true.
  touch(d.profile / "exports" / "session.json");
  auto again = discover_harness_installations(d.runtime);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(d.of(*again, "opencode").compatible);
}

}  // namespace
}  // namespace qv::shared_memory::testing
