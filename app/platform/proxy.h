#pragma once
// The system proxy, read once per process. On Linux the user's proxy lives in the
// environment: HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY, upper or lower case.

#include <optional>
#include <string>

namespace qv::platform {

struct SystemProxy {
  std::string bypass;                          // hosts that go direct, "," separated
  std::optional<std::string> https_proxy_url;  // for https requests
  std::optional<std::string> http_proxy_url;   // for http requests
};

// Reads the environment now. Upper case wins over lower case; an empty value counts as
// unset; ALL_PROXY fills whichever scheme has no proxy of its own; an address without
// "://" gets "http://" in front. No proxy at all gives nullopt.
std::optional<SystemProxy> read_system_proxy();

// The process-wide cell: read_system_proxy() on first use, then the same record for the
// rest of the run. Logs "ui  network: using the system proxy ({})" once when one is found,
// with any user name and password of the address left out.
const std::optional<SystemProxy>& system_proxy();

// "scheme://user:pass@host:port/..." without the user information, for logs: everything of
// the authority (up to the first "/", "?" or "#") through its last "@" is left out.
std::string redact_proxy_url(const std::string& url);

}  // namespace qv::platform
