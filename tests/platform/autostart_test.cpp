/*
 * Checks how launch at login is kept as a desktop entry in the autostart folder on Linux. The
 * tests redirect XDG_CONFIG_HOME or HOME to folders of their own, call the platform functions and
 * then look at the file itself. Turning it on writes the entry, turning it off removes it, and the
 * state is read back from the entry's contents, not just its presence. The remaining cases cover
 * where the folder is, how a program path is written into the Exec line, and how the running
 * executable is found.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/files.h"
#include "app/platform/autostart.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The order of the members matters: config is built from the path of dir, and as the later member
// it is destroyed first, so the variable is restored before dir goes.
struct ConfigHome {
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  std::filesystem::path entry() const { return dir.path() / "config" / "autostart" / "quonvelli.desktop"; }
};

// The full text of the entry, with exec_value put in exactly as given, so callers pass it already
// quoted and escaped.
std::string entry_text(const std::string& exec_value) {
  return "[Desktop Entry]\nType=Application\nName=Quonvelli\nExec=" + exec_value +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST(LaunchAtLogin, EntryGoesIntoTheAutostartFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  {
    ScopedEnv c("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(*autostart_entry_path(), "/cfg/autostart/quonvelli.desktop");
  }
  // A relative XDG_CONFIG_HOME counts as unset, so both rounds fall back to .config under HOME.
  for (std::optional<std::string> config : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    ScopedEnv c("XDG_CONFIG_HOME", config);
    EXPECT_EQ(*autostart_entry_path(), home.path() / ".config/autostart/quonvelli.desktop");
  }
  ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto p = autostart_entry_path();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "Could not find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set.");
  EXPECT_FALSE(enable_launch_at_login("/usr/bin/quonvelli"));
}

TEST(LaunchAtLogin, EnablesAndDisables) {
  ConfigHome env;
  EXPECT_EQ(*launch_at_login_enabled(), false);
  ASSERT_TRUE(disable_launch_at_login());  // nothing there yet: fine

  ASSERT_TRUE(enable_launch_at_login("/usr/bin/quonvelli"));
  EXPECT_EQ(*read_file(env.entry()), entry_text("/usr/bin/quonvelli"));
  EXPECT_EQ(*launch_at_login_enabled(), true);
  ASSERT_TRUE(enable_launch_at_login("/opt/quonvelli/bin/quonvelli"));  // replaces
  EXPECT_EQ(*read_file(env.entry()), entry_text("/opt/quonvelli/bin/quonvelli"));

  ASSERT_TRUE(disable_launch_at_login());
  EXPECT_FALSE(std::filesystem::exists(env.entry()));
  EXPECT_EQ(*launch_at_login_enabled(), false);
}

// Two layers of escaping apply, first the quoting of the argument and then the escaping of the
// file's string value. One backslash becomes two and then four; a dollar sign becomes \$ and then
// \\$. A percent sign is doubled without needing quotes, while a space or an apostrophe needs only
// the quotes.
TEST(LaunchAtLogin, ExecLineIsQuotedAndEscaped) {
  ConfigHome env;
  struct Case {
    std::string program;
    std::string exec;  // as it stands in the file
  };
  const std::vector<Case> cases = {
      {"/usr/bin/quonvelli", "/usr/bin/quonvelli"},
      {"/opt/My Apps/quonvelli", R"("/opt/My Apps/quonvelli")"},
      {"/opt/100%/q", "/opt/100%%/q"},                   // never read as a field code
      {"/opt/50% off/q", R"("/opt/50%% off/q")"},
      {R"(/a\b)", R"("/a\\\\b")"},                       // four backslashes for one
      {"/a$b`c\"d", R"("/a\\$b\\`c\\"d")"},
      {"/a'b/(c)", R"x("/a'b/(c)")x"},
      {"/a\nb", R"("/a\nb")"},
      {"/x/../usr/bin/q", "/usr/bin/q"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(enable_launch_at_login(c.program)) << c.program;
    EXPECT_EQ(*read_file(env.entry()), entry_text(c.exec)) << c.program;
  }

  // A relative path is made absolute against the current folder. The expected line has no quoting,
  // so this holds only while that folder's own path needs none.
  auto cwd = std::filesystem::current_path();
  ASSERT_TRUE(enable_launch_at_login("bin/q"));
  EXPECT_EQ(*read_file(env.entry()), entry_text((cwd / "bin/q").string()));

  // The literal is split because b is a hex digit: written together, \x01b would be read as a
  // single escape.
  auto bad = enable_launch_at_login(std::string("/a\x01") + "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Could not turn on launch at login: the program path holds control characters.");
}

TEST(LaunchAtLogin, EntrySwitchedOffInsideCountsAsDisabled) {
  ConfigHome env;
  // The last form has spaces around the equals sign and must be read the same way.
  for (std::string inside : {"Hidden=true", "X-GNOME-Autostart-enabled=false", "X-GNOME-Autostart-enabled = false"}) {
    ASSERT_TRUE(write_file_atomic(env.entry(), "[Desktop Entry]\nType=Application\nExec=/q\n" + inside + "\n"));
    EXPECT_EQ(*launch_at_login_enabled(), false) << inside;
  }
  // The same keys in another group, or commented out, change nothing.
  ASSERT_TRUE(write_file_atomic(env.entry(), "[Desktop Entry]\nExec=/q\n#Hidden=true\n[Desktop Action x]\nHidden=true\n"));
  EXPECT_EQ(*launch_at_login_enabled(), true);
}

TEST(LaunchAtLogin, FindsItsOwnExecutable) {
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error().message;
  // This is the file name of the test binary itself, so renaming that target means changing it
  // here too.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace qv::platform
