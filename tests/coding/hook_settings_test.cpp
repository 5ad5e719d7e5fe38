// Installing the hook entries into the agents' settings files: small files read, edited,
// previewed and written, with their backups and fingerprints; and the commands the
// entries run, as a POSIX shell reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/coding/hook_settings.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> backups_of(const fs::path& settings) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(settings.parent_path()))
    if (entry.path().filename().string().starts_with(settings.filename().string() + ".bak-")) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

class HookSettings : public ::testing::Test {
 protected:
  HookSettings() : home_env("HOME", home.path().string()) {
    fs::create_directories(hook_exe_path().parent_path());
    std::ofstream(hook_exe_path()) << "#!/bin/sh\n";
  }
  fs::path settings_of(std::string_view id) const { return home_path(find_hook_harness(id).settings_file); }
  SettingsEdit install(std::string_view id) const {
    return [&row = find_hook_harness(id)](const OrderedJson& s) { return add_harness_hooks(s, row); };
  }
  SettingsEdit removal(std::string_view id) const {
    return [&row = find_hook_harness(id)](const OrderedJson& s) { return remove_harness_hooks(s, row); };
  }
  // Preview, then apply with the preview's fingerprint.
  Result<fs::path> preview_and_apply(std::string_view id, const SettingsEdit& edit) {
    const bool flat = find_hook_harness(id).flat;
    auto preview = preview_settings_edit(settings_of(id), flat, edit);
    if (!preview) return std::move(preview).error();
    return apply_settings_edit(settings_of(id), flat, preview->fingerprint, edit);
  }

  test::TempAppDirs dirs;
  test::TempDir home;
  test::ScopedEnv home_env;
};

TEST_F(HookSettings, FilesAreReadOrLeftAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string error;                    // empty: it reads
    std::string settings = "{}";
  };
  const fs::path path = settings_of("claude");
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "", "{}"},
      {"an empty file", "", "", "{}"},
      {"blank lines", " \n\t\r\n", "", "{}"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"model\":\"opus\"}", "", R"({"model":"opus"})"},
      {"a list", "[1,2]", path.string() + " isn't a JSON object — Quonvelli won't touch it."},
      {"a string", "\"hooks\"", path.string() + " isn't a JSON object — Quonvelli won't touch it."},
      {"broken JSON", "{\"model\":", path.string() + " isn't valid JSON ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(path, ec);
    if (c.content) write_text(path, *c.content);
    auto read = read_agent_settings(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message.substr(0, c.error.size()), c.error);
      auto applied = apply_settings_edit(path, false, c.content ? "x" : "absent", install("claude"));
      ASSERT_FALSE(applied);
      EXPECT_EQ(read_text(path), *c.content) << "never written";
      EXPECT_TRUE(backups_of(path).empty());
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->settings.dump(), c.settings);
    if (!c.content) EXPECT_EQ(read->fingerprint, "absent");
    else EXPECT_EQ(read->fingerprint.size(), 64u);
  }
  // The fingerprint covers the mark; the written file has none.
  write_text(path, "\xEF\xBB\xBF{}");
  auto with_mark = read_agent_settings(path);
  write_text(path, "{}");
  auto without = read_agent_settings(path);
  ASSERT_TRUE(with_mark && without);
  EXPECT_NE(with_mark->fingerprint, without->fingerprint);
  write_text(path, "\xEF\xBB\xBF{}");
  ASSERT_TRUE(preview_and_apply("claude", install("claude")));
  EXPECT_FALSE(read_text(path).starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(read_text(backups_of(path).front()), "\xEF\xBB\xBF{}");
}

TEST_F(HookSettings, TheHooksFieldMustHaveTheShapeTheAgentsRead) {
  struct Case {
    const char* name;
    const char* settings;
    bool flat;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no hooks", R"({"model":"x"})", false, ""},
      {"hooks not an object", R"({"hooks":[]})", false, "The hooks field must be an object. Nothing was written."},
      {"an event that is no list", R"({"hooks":{"PreToolUse":{}}})", false,
       "Every hook event must contain a list. Nothing was written."},
      {"an entry that is no object", R"({"hooks":{"Stop":[1]}})", true,
       "Every hook entry must be an object. Nothing was written."},
      {"a group without hooks", R"({"hooks":{"Stop":[{"command":"x"}]}})", false,
       "Every hook group must contain a hooks list. Nothing was written."},
      {"a flat entry needs none", R"({"hooks":{"stop":[{"command":"x"}]}})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_hooks_field(OrderedJson::parse(c.settings), c.flat);
    if (c.error.empty()) EXPECT_TRUE(checked);
    else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST_F(HookSettings, OtherToolsHooksAndMatchersStay) {
  const auto& claude = find_hook_harness("claude");
  const OrderedJson settings = OrderedJson::parse(R"({
    "model": "opus",
    "hooks": {
      "PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "lint-guard"},
                                      {"type": "command", "command": "/old/bin/quonvelli-hook --harness claude PreToolUse"}]},
        {"hooks": [{"type": "command", "command": "/home/a/.claude/quonvelli/qh-hook PreToolUse"}]}
      ],
      "Stop": [{"hooks": [{"type": "command", "command": "~/QuonHook/qh-hook Stop"}]}]
    },
    "theme": "dark"
  })");
  const OrderedJson removed = remove_harness_hooks(settings, claude);
  EXPECT_EQ(removed.dump(), OrderedJson::parse(R"({
    "model": "opus",
    "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "lint-guard"}]}]},
    "theme": "dark"
  })").dump());

  // Installing replaces the earlier program's entries rather than adding beside them.
  const OrderedJson installed = add_harness_hooks(settings, claude);
  const auto& pre = installed["hooks"]["PreToolUse"];
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_EQ(pre[0]["matcher"], "Bash");
  EXPECT_EQ(pre[0]["hooks"].size(), 1u);
  EXPECT_EQ(pre[1].dump(),
            OrderedJson({{"hooks", {{{"type", "command"}, {"command", harness_hook_command(claude, "PreToolUse")}, {"timeout", 10}}}}})
                .dump());
  EXPECT_EQ(pre[2]["matcher"], "AskUserQuestion");
  EXPECT_EQ(pre[2]["hooks"][0]["command"], harness_hook_command(claude, "PreToolUse") + " --ask");
  EXPECT_EQ(pre[2]["hooks"][0]["timeout"], 120);
  EXPECT_EQ(installed["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(installed["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"], 120);
  // Installing twice changes nothing more.
  EXPECT_EQ(add_harness_hooks(installed, claude).dump(), installed.dump());
}

TEST_F(HookSettings, TheStatusFollowsTheInstalledEntries) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void(OrderedJson&)> change;  // applied after an install
    bool ready;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"installed", "claude", [](OrderedJson&) {}, true, {}},
      {"hooks switched off", "claude", [](OrderedJson& s) { s["disableAllHooks"] = true; }, false, {}},
      {"a permission entry that runs in the background", "claude",
       [](OrderedJson& s) { s["hooks"]["PermissionRequest"][0]["hooks"][0]["async"] = true; }, false,
       {"PermissionRequest"}},
      {"a permission entry with too short a wait", "codex",
       [](OrderedJson& s) { s["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"] = 60; }, false,
       {"PermissionRequest"}},
      {"a Cursor entry that fails closed", "cursor", [](OrderedJson& s) { s["hooks"]["stop"][0]["failClosed"] = true; },
       false, {"stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& row = find_hook_harness(c.id);
    OrderedJson settings = add_harness_hooks(OrderedJson::object(), row);
    if (row.flat) {
      EXPECT_EQ(settings["version"], 1);
      EXPECT_EQ(settings["hooks"]["stop"][0]["failClosed"], false);
    }
    c.change(settings);
    write_text(settings_of(c.id), pretty_settings_text(settings));
    const auto status = harness_hook_status(row);
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.ready, c.ready);
    EXPECT_EQ(status.missing_events, c.missing);
    EXPECT_FALSE(status.config_error);
  }
}

TEST_F(HookSettings, TheEarlierHookProgramsEntriesCountAsTheProgramsOwn) {
  struct Case {
    std::string command;
    bool own;
  };
  const std::vector<Case> cases = {
      {"/home/a/.local/share/Quonvelli/bin/quonvelli-hook --harness codex Stop", true},
      {"~/QuonHook/qh-hook Stop", true},
      {"'/home/a/.claude/quonvelli/qh-hook' PreToolUse", true},
      {"~/QuonHook/other-hook Stop", false},
      {"lint-guard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(runs_hook_program(c.command), c.own);
    // The status and the editor judge an entry alike.
    const Json grouped = {{"hooks", {{{"type", "command"}, {"command", c.command}}}}};
    EXPECT_EQ(is_own_hook_entry(grouped, false), c.own);
    EXPECT_EQ(is_own_hook_entry(Json{{"command", c.command}}, true), c.own);
    const auto& codex = find_hook_harness("codex");
    const OrderedJson settings = {{"hooks", {{"Stop", {OrderedJson(grouped)}}}}};
    write_text(settings_of("codex"), pretty_settings_text(settings));
    EXPECT_EQ(harness_hook_status(codex).installed, c.own);
    EXPECT_EQ(remove_harness_hooks(settings, codex).contains("hooks"), !c.own);
    const OrderedJson installed = add_harness_hooks(settings, codex);
    const auto& stop = installed["hooks"]["Stop"];
    ASSERT_EQ(stop.size(), c.own ? 1u : 2u) << stop.dump();
    EXPECT_EQ(stop.back()["hooks"][0]["command"], harness_hook_command(codex, "Stop"));
  }
}

TEST_F(HookSettings, PreviewsShowTheChangeAndAppliesWriteOnlyWhatWasPreviewed) {
  const fs::path path = settings_of("claude");
  write_text(path, R"({"model":"opus","hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})");
  auto preview = preview_settings_edit(path, false, install("claude"));
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->settings_path, path);
  EXPECT_EQ(preview->backup.parent_path(), path.parent_path());
  EXPECT_TRUE(preview->backup.filename().string().starts_with("settings.json.bak-"));
  // The user's Stop hook stays; the program's entry follows it in the same list.
  EXPECT_TRUE(preview->diff.starts_with("@@ -9 +9 @@\n              \"command\": \"say done\"\n")) << preview->diff;
  EXPECT_NE(preview->diff.find("\"command\": \"" + harness_hook_command(find_hook_harness("claude"), "Stop") + "\""),
            std::string::npos);
  EXPECT_EQ(settings_preview_json(*preview).begin().key(), "diff");

  // Changed meanwhile: nothing is written, no backup made.
  const std::string edited = R"({"model":"sonnet"})";
  write_text(path, edited);
  auto stale = apply_settings_edit(path, false, preview->fingerprint, install("claude"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, path.string() + " changed since the preview. Nothing was written — review the new diff.");
  EXPECT_EQ(read_text(path), edited);
  EXPECT_TRUE(backups_of(path).empty());

  ASSERT_TRUE(preview_and_apply("claude", install("claude")));
  EXPECT_EQ(harness_hook_status(find_hook_harness("claude")).ready, true);
  EXPECT_EQ(read_text(path), pretty_settings_text(add_harness_hooks(OrderedJson::parse(edited), find_hook_harness("claude"))));
  // Installing again previews no change, yet still writes with a backup.
  auto again = preview_settings_edit(path, false, install("claude"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->diff, "No change.");
  ASSERT_TRUE(preview_and_apply("claude", removal("claude")));
  EXPECT_EQ(read_text(path), "{\n  \"model\": \"sonnet\"\n}\n");
  for (auto& entry : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().extension().string().find(".quonvelli-"), std::string::npos) << entry.path();
}

TEST_F(HookSettings, ABackupNeverReplacesAnEarlierOne) {
  const fs::path path = settings_of("codex");
  const std::string original = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})";
  write_text(path, original);
  // Applies within one second share the stamp; each keeps its own backup.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(preview_and_apply("codex", i % 2 == 0 ? install("codex") : removal("codex")));
  const auto backups = backups_of(path);
  ASSERT_GE(backups.size(), 3u);
  bool original_kept = false;
  for (const auto& b : backups) original_kept = original_kept || read_text(b) == original;
  EXPECT_TRUE(original_kept) << "the user's own file survives every later apply";
  struct stat st {};
  ASSERT_EQ(::stat(backups.front().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HookSettings, PreviewsOfLargeFilesSkipTheExactDiff) {
  OrderedJson big = OrderedJson::object();
  for (int i = 0; i < 1600; ++i) big["key" + std::to_string(i)] = i;
  const std::string old_text = pretty_settings_text(big);
  big["hooks"] = OrderedJson::object();
  EXPECT_EQ(settings_diff(old_text, pretty_settings_text(big)),
            "1602 lines before, 1603 lines after (exact diff skipped for a large file).");
  EXPECT_EQ(settings_diff("{\n}\n", "{\n  \"a\": 1\n}\n"), "@@ -1 +1 @@\n  {\n+   \"a\": 1\n  }\n");
}

TEST_F(HookSettings, TheStatusLineWrapsTheUsersOwnAndGivesItBack) {
  const std::string base = statusline_command_base();
  const std::string user = "~/bin/my line.sh --color 'auto' é";
  std::string hex;
  for (unsigned char c : user) hex += fmt::format("{:02x}", c);
  struct Case {
    std::string name;
    std::string before;
    std::string installed;
    std::string removed;
  };
  const std::vector<Case> cases = {
      {"none yet", R"({"model":"x"})",
       OrderedJson({{"model", "x"}, {"statusLine", {{"type", "command"}, {"command", base + " statusline"}}}}).dump(),
       R"({"model":"x"})"},
      {"the user's own command", OrderedJson({{"statusLine", {{"type", "command"}, {"command", user}, {"padding", 2}}}, {"model", "x"}}).dump(),
       OrderedJson({{"statusLine", {{"type", "command"}, {"command", base + " statusline --wrap " + hex}, {"padding", 2}}},
                    {"model", "x"}})
           .dump(),
       OrderedJson({{"statusLine", {{"type", "command"}, {"command", user}, {"padding", 2}}}, {"model", "x"}}).dump()},
      {"a blank command", R"({"statusLine":{"type":"command","command":"   "}})",
       OrderedJson({{"statusLine", {{"type", "command"}, {"command", base + " statusline"}}}}).dump(), "{}"},
      // Unicode white space is blank too: no-break, ideographic and line-separator spaces.
      {"a command of no-break spaces", R"({"statusLine":{"type":"command","command":"\u00a0 \u3000\u2028\t"}})",
       OrderedJson({{"statusLine", {{"type", "command"}, {"command", base + " statusline"}}}}).dump(), "{}"},
      {"another type", R"({"statusLine":{"type":"static","text":"hi"},"model":"x"})",
       OrderedJson({{"statusLine", {{"type", "command"}, {"command", base + " statusline"}}}, {"model", "x"}}).dump(),
       R"({"model":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderedJson installed = install_statusline(OrderedJson::parse(c.before), base);
    EXPECT_EQ(installed.dump(), c.installed);
    EXPECT_EQ(install_statusline(installed, base).dump(), c.installed) << "installing twice changes nothing";
    EXPECT_EQ(remove_statusline(installed).dump(), c.removed);
  }
  // Not the program's: left alone. A wrapped part that is no hexadecimal text: the line goes.
  const std::string mine = R"({"statusLine":{"type":"command","command":"starship"}})";
  EXPECT_EQ(remove_statusline(OrderedJson::parse(mine)).dump(), mine);
  // The command's words are split at any Unicode white space.
  EXPECT_EQ(remove_statusline(OrderedJson({{"statusLine", {{"type", "command"},
                                                           {"command", base + " statusline\u00a0--wrap\u3000" + hex}}}}))
                .dump(),
            OrderedJson({{"statusLine", {{"type", "command"}, {"command", user}}}}).dump());
  for (const std::string bad : {"zz", "c3", "abc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(remove_statusline(OrderedJson({{"statusLine", {{"type", "command"}, {"command", base + " statusline --wrap " + bad}}}, {"a", 1}})).dump(),
              R"({"a":1})");
  }
}

TEST_F(HookSettings, HookCommandsReachTheShellAsWritten) {
  // A folder name a shell would otherwise expand, split or end a quote at.
  test::TempDir odd_root;
  const fs::path odd = odd_root.path() / "it's a $(touch pwned) `x` \"y\" $HOME";
  test::ScopedEnv local("LOCALAPPDATA", odd.string());
  for (const auto& row : hook_harnesses()) {
    SCOPED_TRACE(std::string(row.id));
    const std::string command = harness_hook_command(row, "Stop");
    // What the agent's shell makes of the command line: its words, one per line.
    const std::string script = "printf '%s\\n' " + command;
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out_pipe[1], 1);
      ::close(out_pipe[0]);
      if (::chdir(odd_root.path().c_str()) != 0) ::_exit(3);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(4);
    }
    ::close(out_pipe[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(out, hook_exe_path().string() + "\n--harness\n" + std::string(row.id) + "\nStop\n");
    EXPECT_FALSE(fs::exists(odd_root.path() / "pwned"));
  }
}

}  // namespace
}  // namespace qv::coding
