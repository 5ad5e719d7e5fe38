// The outside programs the running program starts for a user's request (the link opener and
// the `setsid` before it, the code editor, the sound settings, 1Password's `op`, the file
// dialog, the bot browser): each is found by the trusted search, so one planted earlier on PATH, in a folder
// an access ACL lets another account write to, never runs; the same program in a folder of
// the user's own does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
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

}  // namespace
}  // namespace qv
