// The outside programs the running program starts for a user's request (the link opener and
// the `setsid` before it, the code editor, the sound settings, 1Password's `op`, the file
// dialog, the bot browser): each is found by the trusted search, so one planted earlier on PATH, in a folder
// an access ACL lets another account write to, never runs; the same program in a folder of
// the user's own does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/acl.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program `name` in `folder` that leaves "{who} {arguments}" in `marks`/{name} and prints `out`.
void write_program(const fs::path& folder, const std::string& name, const std::string& who, const fs::path& marks,
                   const std::string& out = "") {
  std::ofstream(folder / name) << "#!/bin/sh\nprintf '%s %s\\n' '" << who << "' \"$*\" >> '" << (marks / name).string()
                               << "'\n"
                               << (out.empty() ? "" : "printf '%s\\n' '" + out + "'\n");
  ::chmod((folder / name).c_str(), 0755);
}

TEST(TrustedProgramsEndToEnd, APlantedProgramEarlierOnThePathNeverRuns) {
  struct Case {
    std::string name;
    std::string program;
    std::string window;
    std::string command;
    Json args;
    std::string ran;  // how the user's own program's arguments end
    std::string out;  // what it prints
    bool answers = true;  // the command succeeds with what the program printed
  };
  test::TempDir shared, own, marks, user, project;
  const std::vector<Case> cases = {
      {"a link opened in the browser", "xdg-open", "island", "open_url", {{"url", "https://example.com/page"}},
       "https://example.com/page", ""},
      {"the privacy page", "xdg-open", "settings", "about_open", {{"name", "privacy"}},
       "https://quonvelli.drevamon.com/app-privacy", ""},
      {"a folder opened in the code editor", "code", "settings", "open_in_vscode",
       {{"path", project.path().string()}}, project.path().string(), ""},
      {"the microphone's settings", "gnome-control-center", "island", "microphone_open_system_settings",
       Json::object(), "sound", ""},
      {"a 1Password connection checked with its token", "op", "settings", "integration_app_connect",
       {{"providerId", "1password"}, {"name", "Team vault"}, {"credential", "ops_service-token"}},
       "vault list --format json", "[]"},
      {"a file picked", "zenity", "island", "pick_file", Json::object(), "--file-selection --title=Attach a file",
       "/tmp/picked.txt"},
      // No browser answers on its debugging port here: only which program started counts.
      {"the bot browser opened on a page", "chromium", "workspace", "bot_browser_action",
       {{"companionId", "quon"}, {"action", "navigate"}, {"input", {{"url", "https://example.com/"}}}}, "about:blank",
       "", false},
  };
  fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(own.path(), fs::status(shared.path()).permissions());
  for (const auto& c : cases) {
    write_program(shared.path(), c.program, "planted", marks.path(), c.out);
    write_program(own.path(), c.program, "trusted", marks.path(), c.out);
  }
  // `setsid` is the real one after the user's folder; a planted one would take the opener's place.
  write_program(shared.path(), "setsid", "planted", marks.path());
  ASSERT_TRUE(test::grant_acl(shared.path(), "u:nobody:rwx"));

  test::ProgramHome home;
  test::RunningProgram program(
      home, {"HOME=" + user.path().string(), "PATH=" + shared.path().string() + ":" + own.path().string() + ":/usr/bin:/bin",
             "DISPLAY=:0"});
  ASSERT_TRUE(program.started());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mark = marks.path() / c.program;
    fs::remove(mark);
    auto window = program.connect(c.window);
    ASSERT_TRUE(window);
    const Json answer = window->call(c.command, c.args, 60s);
    EXPECT_TRUE(!c.answers || !answer.contains("error")) << answer.dump();
    EXPECT_TRUE(test::eventually([&] { return text_of(mark).ends_with("\n"); }, 10s)) << "nothing ran";
    std::istringstream runs(text_of(mark));
    for (std::string line; std::getline(runs, line);) {
      EXPECT_TRUE(line.starts_with("trusted ")) << line;
      EXPECT_TRUE(line.ends_with(" " + c.ran)) << line;
    }
  }
  EXPECT_FALSE(fs::exists(marks.path() / "setsid")) << text_of(marks.path() / "setsid");
  EXPECT_EQ(program.stop(), 0);
}

// A script in a folder of the user's own that runs further programs by their bare names, as
// xdg-open, npx and npm-installed agents do: `body` runs after it leaves "trusted {arguments}"
// in `marks`/{name} and its environment in `marks`/{name}.env.
void write_script(const fs::path& folder, const std::string& name, const fs::path& marks, const std::string& body) {
  std::ofstream(folder / name) << "#!/bin/sh\nenv > '" << (marks / name).string() << ".env'\n"
                               << "printf 'trusted %s\\n' \"$*\" >> '" << (marks / name).string() << "'\n"
                               << body << "\n";
  ::chmod((folder / name).c_str(), 0755);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the programs the running program starts run in turn by their bare names comes from
// the folders the trusted search accepts, whoever names them: a script's `gio`, `sed`, `tr`,
// `uname` and the `node` of a `#!/usr/bin/env node` line. And a program started to outlive
// the running program (the link opener, the code editor) carries none of its keys.
TEST(TrustedProgramsEndToEnd, WhatAStartedProgramRunsInTurnComesOnlyFromTrustedFoldersAndNoKeyGoesAlong) {
  struct Case {
    std::string name;
    std::string window;
    std::string command;
    Json args;
    std::vector<std::string> chain;  // the user's own programs that run, the last one last
    bool outlives;                   // started to outlive the program
  };
  test::TempDir shared, own, marks, user, project;
  const std::vector<Case> cases = {
      {"a link opened in the browser", "island", "open_url", {{"url", "https://example.com/page"}},
       {"xdg-open", "gio"}, true},
      {"the privacy page", "settings", "about_open", {{"name", "privacy"}}, {"xdg-open", "gio"}, true},
      {"a folder opened in the code editor", "settings", "open_in_vscode", {{"path", project.path().string()}},
       {"node"}, true},
      {"an MCP server started through npx", "settings", "mcp_statuses",
       {{"text", Json{{"mcpServers", {{"tools", {{"command", "npx"}, {"args", {"-y", "some-server"}}}}}}}.dump()}},
       {"node"}, false},
  };
  fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(own.path(), fs::status(shared.path()).permissions());
  const std::vector<std::string> planted = {"gio", "sed", "xdg-mime", "which", "tr", "cut", "uname", "expr", "node"};
  for (const auto& name : planted) write_program(shared.path(), name, "planted", marks.path());
  write_script(own.path(), "xdg-open", marks.path(), "xdg-mime query default text/html >/dev/null 2>&1\n"
               "echo x | sed s/x/y/ >/dev/null; uname >/dev/null; exec gio open \"$1\"");
  write_script(own.path(), "gio", marks.path(), "echo a | cut -c1 | tr a b >/dev/null; expr 1 + 1 >/dev/null");
  // An editor and a server installed from npm: scripts for `node` found on PATH.
  for (const char* name : {"code", "npx"}) {
    std::ofstream(own.path() / name) << "#!/usr/bin/env node\n";
    ::chmod((own.path() / name).c_str(), 0755);
  }
  write_script(own.path(), "node", marks.path(), "which sh >/dev/null 2>&1; uname >/dev/null");
  ASSERT_TRUE(test::grant_acl(shared.path(), "u:nobody:rwx"));

  test::ProgramHome home;
  const std::string path = shared.path().string() + ":" + own.path().string() + ":/usr/bin:/bin";
  test::RunningProgram program(home, {"HOME=" + user.path().string(), "PATH=" + path, "DISPLAY=:0",
                                      "OPENAI_API_KEY=sk-e2e-kept-at-home", "QV_E2E_TOKEN=tok-e2e-kept-at-home"});
  ASSERT_TRUE(program.started());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(marks.path())) fs::remove(entry.path());
    auto window = program.connect(c.window);
    ASSERT_TRUE(window);
    const Json answer = window->call(c.command, c.args, 60s);
    const fs::path last = marks.path() / c.chain.back();
    ASSERT_TRUE(test::eventually([&] { return text_of(last).ends_with("\n") && fs::exists(last.string() + ".env"); },
                                 10s))
        << "nothing ran: " << answer.dump();
    for (const auto& name : planted) {
      if (std::find(c.chain.begin(), c.chain.end(), name) == c.chain.end()) {
        EXPECT_FALSE(fs::exists(marks.path() / name)) << name << ": " << text_of(marks.path() / name);
      }
    }
    for (const auto& name : c.chain) {
      SCOPED_TRACE(name);
      for (const auto& line : lines_of(text_of(marks.path() / name))) EXPECT_TRUE(line.starts_with("trusted")) << line;
      const std::vector<std::string> env = lines_of(text_of(marks.path() / (name + ".env")));
      const auto path_line = std::find_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("PATH="); });
      ASSERT_NE(path_line, env.end());
      EXPECT_EQ(*path_line, "PATH=" + own.path().string() + ":/usr/bin:/bin");
      if (c.outlives) {
        for (const auto& line : env) {
          EXPECT_EQ(line.find("kept-at-home"), std::string::npos) << line;
          EXPECT_FALSE(line.starts_with("QUONVELLI_RUN=")) << line;
        }
        EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:0"), env.end());
      }
    }
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
