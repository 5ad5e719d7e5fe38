#pragma once
// The window access table: which window may call which of the shell's built-in and plug-in
// operations. Fixed at build time, part of the generated context, read-only for the life of
// the process. The program's own commands are not in it; they check their window themselves.
//
// Thread safety: read-only data; safe from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::shell::config {

// One grant: the windows it names (exact labels) and the operations they may call, for the
// program's own content only.
struct WindowGrant {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> operations;
};

struct WindowAccessTable {
  std::vector<WindowGrant> grants;
  // Operation name -> the grants (indexes into `grants`) that allow it.
  std::map<std::string, std::vector<std::size_t>, std::less<>> resolved;
  std::vector<std::string> denied;  // none
};

// Operation names are "plugin:<group>|<name>", e.g. "plugin:event|listen".
inline constexpr std::string_view kShellOperationPrefix = "plugin:";

// The operations every window's grant holds (the nine default groups, 92 names).
const std::vector<std::string>& default_window_operations();

// The table as the program is built: the main-window grant (island, settings, transcript,
// workspace: the default groups and launch at login) and the sign-in-window grant
// (secure-login: the default groups and window dragging).
WindowAccessTable build_window_access_table();

// Allowed when the calling content is the program's own and a grant of the operation lists
// the calling window's label; otherwise refused, and an operation with no entry is refused.
bool shell_operation_allowed(const WindowAccessTable& table, std::string_view operation, std::string_view window,
                             bool own_content = true);

// The refusal of one call.
std::string shell_operation_refusal(std::string_view operation, std::string_view window);

// Success, or the refusal sentence.
Result<void> check_shell_operation(const WindowAccessTable& table, std::string_view operation,
                                   std::string_view window, bool own_content = true);

}  // namespace qv::shell::config
