/*
 * Builds the table of shell operations that windows may call and answers whether a given call is
 * granted. Each grant pairs window labels with operations, and building inverts the grants into a
 * lookup from an operation to the indices of those that hold it. A check goes through own content,
 * the denied list, that lookup and the window labels in turn, so an operation or window that no
 * grant names is refused.
 */
#include "app/shell/config/access.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

namespace qv::shell::config {

namespace {

// An entry is the prefix, the group, a bar and the name, so "event" with "listen" ends in
// event|listen. Checks compare the whole string, prefix included.
void add_group(std::vector<std::string>& out, std::string_view group, std::initializer_list<std::string_view> names) {
  for (auto name : names) out.push_back(fmt::format("{}{}|{}", kShellOperationPrefix, group, name));
}

std::vector<std::string> make_default_operations() {
  std::vector<std::string> ops;
  add_group(ops, "app",
            {"version", "name", "identifier", "bundle_type", "shell_version", "register_listener", "remove_listener",
             "supports_multiple_windows"});
  add_group(ops, "event", {"listen", "unlisten", "emit", "emit_to"});
  add_group(ops, "image", {"new", "from_bytes", "from_path", "rgba", "size"});
  add_group(ops, "menu",
            {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
             "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
             "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator",
             "set_icon"});
  add_group(ops, "path",
            {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"});
  add_group(ops, "resources", {"close"});
  add_group(ops, "tray",
            {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
             "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
             "set_show_menu_on_left_click"});
  add_group(ops, "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
  add_group(ops, "window",
            {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
             "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
             "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
             "title", "theme", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
             "cursor_position", "activity_name", "scene_identifier", "internal_toggle_maximize"});
  return ops;
}

}  // namespace

const std::vector<std::string>& default_window_operations() {
  // Built at the first call, and once even if several threads arrive together; later calls return
  // the same list.
  static const std::vector<std::string> ops = make_default_operations();
  return ops;
}

WindowAccessTable build_window_access_table() {
  WindowAccessTable table;
  WindowGrant main{.identifier = "main-window",
                   .windows = {"island", "settings", "transcript", "workspace"},
                   .operations = default_window_operations()};
  // The grant holds its own copy of the default list, so this addition reaches neither the shared
  // list nor the sign-in grant.
  add_group(main.operations, "autostart", {"enable", "disable", "is_enabled"});
  WindowGrant sign_in{
      .identifier = "sign-in-window", .windows = {"secure-login"}, .operations = default_window_operations()};
  add_group(sign_in.operations, "window", {"start_dragging"});
  table.grants = {std::move(main), std::move(sign_in)};
  // Leaving out the prefix, event|listen maps to grants 0 and 1, autostart|enable to 0 alone and
  // window|start_dragging to 1 alone. The indices are positions, so reordering the grants
  // afterwards would tie operations to the wrong windows.
  for (std::size_t i = 0; i < table.grants.size(); ++i)
    for (const auto& op : table.grants[i].operations) table.resolved[op].push_back(i);
  return table;
}

bool shell_operation_allowed(const WindowAccessTable& table, std::string_view operation, std::string_view window,
                             bool own_content) {
  if (!own_content) return false;
  // Tested before the grants, so a denied operation is refused even in a window whose grant lists
  // it.
  if (std::find(table.denied.begin(), table.denied.end(), operation) != table.denied.end()) return false;
  auto it = table.resolved.find(operation);
  if (it == table.resolved.end()) return false;
  for (std::size_t index : it->second) {
    const auto& windows = table.grants[index].windows;
    // One grant with the exact label is enough. For autostart|enable from secure-login, only grant
    // 0 is looked at, its windows lack that label, and the call is refused.
    if (std::find(windows.begin(), windows.end(), window) != windows.end()) return true;
  }
  return false;
}

std::string shell_operation_refusal(std::string_view operation, std::string_view window) {
  return fmt::format("The shell operation \"{}\" is not allowed in the window \"{}\".", operation, window);
}

Result<void> check_shell_operation(const WindowAccessTable& table, std::string_view operation,
                                   std::string_view window, bool own_content) {
  // The refusal reads the same whichever test failed: it names the operation and the window but
  // not the reason.
  if (shell_operation_allowed(table, operation, window, own_content)) return ok();
  return fail(shell_operation_refusal(operation, window));
}

}  // namespace qv::shell::config
