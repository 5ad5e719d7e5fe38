#include "app/shell/desktop/navigation.h"

#include <cctype>
#include <string>

#include "app/core/text.h"
#include "app/shell/desktop/desktop.h"

namespace qv::shell::desktop {

namespace {

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// "localhost" or a frame partition's "{24 hex}.localhost".
bool frame_host(std::string_view host) {
  if (host == "localhost") return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() != 24 + kSuffix.size() || !host.ends_with(kSuffix)) return false;
  for (char c : host.substr(0, 24))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool is_mcp_app_uri(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view raw_scheme = uri.substr(0, colon);
  for (char c : raw_scheme)
    if (!scheme_char(c)) return false;
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#\\");
  const std::string_view authority = rest.substr(0, end);
  // A user name or a port makes it another origin than the scheme's own.
  if (authority.find('@') != std::string_view::npos || authority.find(':') != std::string_view::npos) return false;
  const std::string scheme = ascii_lower(raw_scheme);
  const std::string host = ascii_lower(authority);
  if (scheme == "quonmcpapp") return frame_host(host);
  if (scheme == "http" || scheme == "https") return host.starts_with("quonmcpapp.") && frame_host(host.substr(11));
  return false;
}

NavigationVerdict FrameLock::filter(std::string_view uri) {
  if (is_mcp_app_uri(uri)) {
    locked_ = true;
    return NavigationVerdict::proceed;
  }
  return locked_ ? NavigationVerdict::cancel : NavigationVerdict::proceed;
}

CloseVerdict on_window_close_requested(const Desktop& d, std::string_view label) {
  if (label == "settings" || label == "transcript") {
    hide_window_to_rest(d, label);
    return CloseVerdict::prevent;
  }
  if (label == "workspace") {
    emit_workspace_visible(d, false);
    hide_window_to_rest(d, label);
    return CloseVerdict::prevent;
  }
  if (label == "secure-login") {
    // The sign-in form closes; the window stays for the next request.
    d.windows().hide(label);
    return CloseVerdict::prevent;
  }
  return CloseVerdict::allow;
}

}  // namespace qv::shell::desktop
