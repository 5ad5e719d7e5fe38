// `boot`: the reply on a fresh and on a configured data folder, the island's display and
// the coding agents' hook status.
#include <gtest/gtest.h>

#include "app/coding/coding_hooks.h"
#include "app/core/files.h"
#include "app/platform/displays.h"
#include "app/shell/interface/interface.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::interface {
namespace {

namespace fs = std::filesystem;

// Runs `boot` against a temporary data folder and a temporary home folder and compares the reply
// with what each test wrote there. A test first writes settings, agent files and the hook program,
// sets the scripted displays in `state` if it needs them, and then calls boot_now, which reads
// everything afresh. Where the reply is too coarse to show why an agent is not ready, the tests
// ask harness_hook_status directly. The last test checks the command text and needs no fixture.
class Boot : public ::testing::Test {
 protected:
  Boot() : home_env("HOME", home.path().string()) {}

  // Loads the settings from disk on each call, as a new program start would, so a write_settings
  // between two calls shows in the second reply.
  OrderedJson boot_now() {
    settings::Shared shared(settings::load_settings());
    auto r = boot(shared, state);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. A failed boot yields an empty reply.
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : OrderedJson();
  }

  void write_home_file(const std::string& relative, const Json& content) {
    fs::path p = home.path() / relative;
    fs::create_directories(p.parent_path());
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(write_file_atomic(p, content.dump()).ok());
  }

  // A Claude Code settings file with every current entry of the hook program.
  Json full_claude_hooks() {
    const auto& row = coding::find_hook_harness("claude");
    Json hooks = Json::object();
    for (const auto& event : row.events) {
      // The first push_back on a new event name turns the null value into an array, so no array
      // has to be made beforehand.
      hooks[std::string(event.name)].push_back(Json{
          {"hooks", Json::array({Json{{"type", "command"},
                                      {"command", coding::harness_hook_command(row, event.name)},
                                      {"timeout", event.timeout_secs}}})}});
    }
    // Adds a group of its own for the AskUserQuestion matcher, after any group the loop made for
    // the same event. It differs in the --ask argument and its timeout of 120.
    hooks["PreToolUse"].push_back(
        Json{{"matcher", "AskUserQuestion"},
             {"hooks", Json::array({Json{{"type", "command"},
                                         {"command", coding::harness_hook_command(row, "PreToolUse") + " --ask"},
                                         {"timeout", 120}}})}});
    return Json{{"hooks", hooks}};
  }

  test::TempAppDirs dirs;
  // Must stay above home_env, whose initializer takes this folder's path; members are built in the
  // order of their declaration.
  test::TempDir home;
  test::ScopedEnv home_env;
  InterfaceState state;
};

TEST_F(Boot, FreshDataFolder) {
  OrderedJson reply = boot_now();
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // OrderedJson keeps the order of insertion, so this pins the order of the keys and not just
  // their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "stealthSupported", "screen", "version", "hookPath", "cursorPoll",
                                            "harnesses"}));
  EXPECT_EQ(reply["settings"].dump(), settings::settings_to_json(settings::default_settings()));
  EXPECT_EQ(reply["stealthSupported"], true);
  // No display source is set in `state`, and the reply still carries a usable 1920 x 1080 screen
  // at scale 1.
  EXPECT_EQ(reply["screen"].dump(),
            R"({"x":0.0,"y":0.0,"width":1920.0,"height":1080.0,"scale":1.0,"notch":null})");
  EXPECT_EQ(reply["version"], "0.1.1");
  EXPECT_EQ(reply["hookPath"], (dirs.local() / "bin" / "quonvelli-hook").string());
  EXPECT_EQ(reply["cursorPoll"], true);
  EXPECT_EQ(reply["harnesses"].dump(),
            R"([{"id":"claude","label":"Claude Code","installed":false,"ready":false,"approvalReady":false},)"
            R"({"id":"cursor","label":"Cursor","installed":false,"ready":false,"approvalReady":false},)"
            R"({"id":"codex","label":"Codex","installed":false,"ready":false,"approvalReady":false}])");
  EXPECT_FALSE(fs::exists(dirs.data() / "settings.json"));  // boot changes nothing
}

TEST_F(Boot, ConfiguredDataFolderAndDisplay) {
  settings::Settings s;
  s.screen = "display:DP-2";
  s.app_language = "en-US";
  // Stored as the opposite of what the agent's file will say, so the true in the reply can only
  // come from that file.
  s.hooks_installed = false;
  ASSERT_TRUE(settings::write_settings(s).ok());

  auto displays = std::make_shared<platform::ScriptedDisplaySource>();
  platform::DisplayInfo primary{"DP-1", 0, 0, 1920, 1200, {0, 0, 1920, 1160}, 1.0, true};
  platform::DisplayInfo right{"DP-2", 1920, 0, 2560, 1440, {1920, 0, 2560, 1400}, 1.5, false};
  platform::DisplayInfo left{"HDMI-1", -1280, 0, 1280, 1024, {-1280, 0, 1280, 1024}, 1.0, false};
  displays->set_displays({primary, right, left});
  state.displays = displays;

  write_home_file(".claude/settings.json", full_claude_hooks());
  fs::create_directories(dirs.local() / "bin");
  // The file only has to be there for the hooks to count as ready; the test does not run it.
  ASSERT_TRUE(write_file_atomic(dirs.local() / "bin" / "quonvelli-hook", "#!/bin/sh\n").ok());

  OrderedJson reply = boot_now();
  EXPECT_EQ(reply["settings"]["appLanguage"], "en-US");
  EXPECT_EQ(reply["settings"]["screen"], "display:DP-2");
  EXPECT_EQ(reply["settings"]["hooksInstalled"], true);  // from the agent's file, not the record
  // The reply is in scaled units: DP-2 starts at 1920 and has scale 1.5, so x = 1920 / 1.5 = 1280
  // and the height is 1440 / 1.5 = 960.
  EXPECT_EQ(reply["screen"]["x"], 1280.0);
  EXPECT_EQ(reply["screen"]["y"], 0.0);
  // 2560 / 1.5 has no exact binary value, so this compares with a small tolerance.
  EXPECT_DOUBLE_EQ(reply["screen"]["width"].get<double>(), 2560.0 / 1.5);
  EXPECT_EQ(reply["screen"]["height"], 960.0);
  EXPECT_EQ(reply["screen"]["scale"], 1.5);
  EXPECT_TRUE(reply["screen"]["notch"].is_null());
  EXPECT_EQ(reply["harnesses"][0].dump(),
            R"({"id":"claude","label":"Claude Code","installed":true,"ready":true,"approvalReady":true})");
  EXPECT_FALSE(settings::load_settings().hooks_installed);  // the stored value is untouched

  s.screen = "display:HDMI-1";
  ASSERT_TRUE(settings::write_settings(s).ok());
  reply = boot_now();
  // A display left of the primary one keeps its negative position; at scale 1 it stays -1280.
  EXPECT_EQ(reply["screen"]["x"], -1280.0);

  s.screen = "display:gone";  // no longer connected: the primary display
  ASSERT_TRUE(settings::write_settings(s).ok());
  reply = boot_now();
  // The height is the full 1200 of the primary display, not the 1160 of its work area.
  EXPECT_EQ(reply["screen"].dump(),
            R"({"x":0.0,"y":0.0,"width":1920.0,"height":1200.0,"scale":1.0,"notch":null})");
}

TEST_F(Boot, HookStatusFollowsTheAgentsFiles) {
  settings::Settings s;
  s.hooks_installed = true;
  ASSERT_TRUE(settings::write_settings(s).ok());
  // The reverse of the configured case: the record says true, but the home folder holds no agent
  // file.
  EXPECT_EQ(boot_now()["settings"]["hooksInstalled"], false);  // the file no longer holds the hooks

  // Installed, but the hook program is missing and an entry is stale.
  Json file = full_claude_hooks();
  // One changed timeout makes the entry stale. The hooks still count as installed, but
  // PermissionRequest is listed as missing, and the absent program keeps hook_ready false as well.
  file["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"] = 60;
  write_home_file(".claude/settings.json", file);
  auto status = coding::harness_hook_status(coding::find_hook_harness("claude"));
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.hook_ready);
  EXPECT_EQ(status.missing_events, (std::vector<std::string>{"PermissionRequest"}));
  EXPECT_FALSE(status.ready);

  // Everything current, but hooks switched off.
  fs::create_directories(dirs.local() / "bin");
  // With the program in place and all entries current, the switch in the file is the one thing
  // left that can keep `ready` false.
  ASSERT_TRUE(write_file_atomic(dirs.local() / "bin" / "quonvelli-hook", "").ok());
  file = full_claude_hooks();
  file["disableAllHooks"] = true;
  write_home_file(".claude/settings.json", file);
  status = coding::harness_hook_status(coding::find_hook_harness("claude"));
  EXPECT_TRUE(status.disabled);
  EXPECT_FALSE(status.ready);

  // A broken file is a configuration error, never a failure.
  fs::path p = home.path() / ".codex" / "hooks.json";
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_atomic(p, "{not json").ok());
  status = coding::harness_hook_status(coding::find_hook_harness("codex"));
  EXPECT_TRUE(status.config_error.has_value());
  EXPECT_FALSE(status.installed);

  // Cursor: flat entries; failClosed true counts as missing.
  const auto& cursor = coding::find_hook_harness("cursor");
  Json hooks = Json::object();
  // failClosed is true for "stop" alone, so exactly that event must be reported as missing while
  // the agent still counts as installed.
  for (const auto& event : cursor.events)
    hooks[std::string(event.name)].push_back(Json{{"command", coding::harness_hook_command(cursor, event.name)},
                                                  {"timeout", 10},
                                                  {"failClosed", event.name == "stop"}});
  write_home_file(".cursor/hooks.json", Json{{"version", 1}, {"hooks", hooks}});
  status = coding::harness_hook_status(cursor);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.missing_events, (std::vector<std::string>{"stop"}));

  // Boot succeeds with the broken codex file from above still in place. Cursor, at index 1, is
  // installed but not ready for approvals, and codex, at index 2, just shows as not installed.
  auto entries = boot_now()["harnesses"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1]["installed"], true);
  EXPECT_EQ(entries[1]["approvalReady"], false);
  EXPECT_EQ(entries[2]["installed"], false);
}

TEST(HookCommand, QuotingPerHarness) {
  test::TempDir root;
  // The blank in the folder name shows why the path is quoted: unquoted, a shell would split the
  // command at "my local".
  fs::path local = root.path() / "my local";
  test::ScopedEnv env("LOCALAPPDATA", local.string());
  const std::string exe = (local / "Quonvelli" / "bin" / "quonvelli-hook").string();
  EXPECT_EQ(coding::harness_hook_command(coding::find_hook_harness("codex"), "PreToolUse"),
            "'" + exe + "' --harness codex PreToolUse");
  EXPECT_EQ(coding::harness_hook_command(coding::find_hook_harness("claude"), "Stop"),
            "'" + exe + "' --harness claude Stop");
  // An unknown id falls back to the claude row, so the caller gets a usable row and no error; a
  // mistyped id goes unnoticed.
  EXPECT_EQ(coding::find_hook_harness("nobody").id, "claude");
}

}  // namespace
}  // namespace qv::shell::interface
