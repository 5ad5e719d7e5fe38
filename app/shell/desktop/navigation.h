#pragma once
// The frame lock of the island and workspace web views, and what closing a window does.
//
// Frame lock: an embedded frame that once loaded a page of the MCP app scheme can never
// navigate anywhere else. A navigation belongs to the scheme when its scheme and host are
// exactly "quonmcpapp://localhost" or "http(s)://quonmcpapp.localhost", or those with a
// frame partition (24 hexadecimal digits and ".") before "localhost" (letters in any case,
// no user name and no port) — a host that merely starts like it does not count.
//
// Thread safety: a FrameLock belongs to one frame's navigation handler; the close handler
// may be called from any thread.

#include <string_view>

namespace qv::shell::desktop {

class Desktop;

bool is_mcp_app_uri(std::string_view uri);

enum class NavigationVerdict { proceed, cancel };

class FrameLock {
 public:
  // Locks on the first navigation into the scheme; from then on cancels every other one.
  NavigationVerdict filter(std::string_view uri);
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
};

enum class CloseVerdict { prevent, allow };

// A close request of a window: "settings" and "transcript" are hidden and put to rest,
// "workspace" also announces "workspace-visible" false, "secure-login" closes its sign-in
// form; the island (and anything else) closes as the shell does by default.
CloseVerdict on_window_close_requested(const Desktop& d, std::string_view label);

}  // namespace qv::shell::desktop
