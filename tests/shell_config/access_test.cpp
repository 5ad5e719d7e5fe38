// The window access table: which window may call which shell operation.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/shell/config/access.h"
#include "app/shell/config/config.h"

namespace qv::shell::config {
namespace {

const std::vector<std::string> kAll = {"island", "settings", "transcript", "workspace", "secure-login"};

TEST(WindowAccess, TheResolvedTableHoldsNinetySixOperations) {
  const auto table = build_window_access_table();
  EXPECT_EQ(default_window_operations().size(), 92u);
  // The set drops repeats, so an equal count shows the list names no operation twice.
  EXPECT_EQ(std::set<std::string>(default_window_operations().begin(), default_window_operations().end()).size(), 92u);
  EXPECT_EQ(table.resolved.size(), 96u);
  std::size_t both = 0, main_only = 0, sign_in_only = 0;
  for (const auto& [op, grants] : table.resolved) {
    // A grant is an index into table.grants. Two of them mean both window groups hold the
    // operation; otherwise the first one's identifier decides, so an entry must have at least one.
    // The counts add up to the total: 92 + 3 + 1 = 96.
    if (grants.size() == 2) ++both;
    else if (table.grants[grants[0]].identifier == "main-window") ++main_only;
    else ++sign_in_only;
  }
  EXPECT_EQ(both, 92u);
  EXPECT_EQ(main_only, 3u);
  EXPECT_EQ(sign_in_only, 1u);
  EXPECT_TRUE(table.denied.empty());
  // It travels in the generated context.
  EXPECT_EQ(build_generated_context({}).access.resolved.size(), 96u);
}

struct Case {
  std::string operation;
  std::string window;
  bool allowed;
};

// The autostart and start_dragging rows show that neither group contains the other: settings may
// enable autostart but secure-login may not, while secure-login may start dragging but island and
// workspace may not.
TEST(WindowAccess, GrantsByWindowAndOperation) {
  const auto table = build_window_access_table();
  const std::vector<Case> cases = {
      {"plugin:autostart|enable", "settings", true},
      {"plugin:autostart|is_enabled", "transcript", true},
      {"plugin:autostart|enable", "secure-login", false},
      {"plugin:window|start_dragging", "secure-login", true},
      {"plugin:window|start_dragging", "island", false},
      {"plugin:window|start_dragging", "workspace", false},
      {"plugin:window|is_visible", "secure-login", true},
      {"plugin:tray|set_tooltip", "island", true},
      {"plugin:menu|set_checked", "workspace", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_operation_allowed(table, c.operation, c.window), c.allowed) << c.operation << " " << c.window;

  // Both lists run for each label, so the sign-in window is held to the same event calls and the
  // same refusals as the others.
  for (const auto& window : kAll) {
    for (std::string op : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"})
      EXPECT_TRUE(shell_operation_allowed(table, op, window)) << op << " " << window;
    // Nothing that changes a window, no dialog, no global shortcut, no exit.
    for (std::string op : {"plugin:window|set_position", "plugin:window|set_size", "plugin:window|show",
                           "plugin:window|hide", "plugin:window|set_focus", "plugin:window|close",
                           "plugin:window|set_ignore_cursor_events", "plugin:webview|set_webview_zoom",
                           "plugin:dialog|open", "plugin:dialog|message", "plugin:global-shortcut|register",
                           "plugin:app|default_window_icon", "plugin:process|exit"})
      EXPECT_FALSE(shell_operation_allowed(table, op, window)) << op << " " << window;
  }
}

TEST(WindowAccess, StrangeWindowsAndForeignContentGetNothing) {
  const auto table = build_window_access_table();
  EXPECT_FALSE(shell_operation_allowed(table, "plugin:event|listen", "popup"));
  // Labels are compared exactly: island is granted this operation, Island is not.
  EXPECT_FALSE(shell_operation_allowed(table, "plugin:event|listen", "Island"));
  EXPECT_FALSE(shell_operation_allowed(table, "plugin:event|listen", ""));
  // The own_content argument alone turns these into refusals, since the same windows are granted
  // listen in the test above.
  for (const auto& window : kAll)
    EXPECT_FALSE(shell_operation_allowed(table, "plugin:event|listen", window, /*own_content=*/false)) << window;
  // The checked form returns an error that names the operation and the window, in place of a bare
  // false.
  auto refused = check_shell_operation(table, "plugin:dialog|open", "settings");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The shell operation \"plugin:dialog|open\" is not allowed in the window \"settings\".");
}

}  // namespace
}  // namespace qv::shell::config
