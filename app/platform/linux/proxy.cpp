/*
 * Takes the proxy settings from the environment and puts them in one form: addresses with a
 * scheme, bypass entries in a clean comma list. The first call of system_proxy reads and logs
 * them, and later calls return that same result, so later changes to the environment go unnoticed.
 */
#include "app/platform/proxy.h"

#include <cstdlib>
#include <string_view>

#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::platform {

namespace {

std::optional<std::string> env_pair(const char* upper, const char* lower) {
  // A variable that is empty or only blanks counts as unset, so it does not hide the other
  // spelling.
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) {
      std::string t = trim(v);
      if (!t.empty()) return t;
    }
  return std::nullopt;
}

std::string with_scheme(std::string address) {
  if (address.find("://") == std::string::npos) address.insert(0, "http://");
  return address;
}

}  // namespace

std::optional<SystemProxy> read_system_proxy() {
  auto all = env_pair("ALL_PROXY", "all_proxy");
  auto https = env_pair("HTTPS_PROXY", "https_proxy");
  auto http = env_pair("HTTP_PROXY", "http_proxy");
  if (!https) https = all;
  if (!http) http = all;
  // A bypass list alone is not a proxy, so NO_PROXY is read only after this.
  if (!https && !http) return std::nullopt;
  SystemProxy p;
  if (https) p.https_proxy_url = with_scheme(*https);
  if (http) p.http_proxy_url = with_scheme(*http);
  if (auto no = env_pair("NO_PROXY", "no_proxy")) {
    // Entries are trimmed and joined without spaces, as the client expects.
    std::string out, entry;
    auto flush = [&] {
      std::string t = trim(entry);
      if (!t.empty()) {
        if (!out.empty()) out.push_back(',');
        out += t;
      }
      entry.clear();
    };
    for (char c : *no) {
      if (c == ',')
        flush();
      else
        entry.push_back(c);
    }
    // No comma follows the last entry, so it needs its own flush: " a.com, ,b.com" becomes
    // "a.com,b.com".
    flush();
    p.bypass = out;
  }
  return p;
}

std::string redact_proxy_url(const std::string& url) {
  auto scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // A password may itself hold "@": only the last one of the authority ends the credentials.
  auto at = std::string_view(url).substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

const std::optional<SystemProxy>& system_proxy() {
  static const std::optional<SystemProxy> cell = [] {
    auto p = read_system_proxy();
    if (p) log_line("ui  network: using the system proxy ({})", redact_proxy_url(*(p->https_proxy_url ? p->https_proxy_url : p->http_proxy_url)));
    return p;
  }();
  return cell;
}

}  // namespace qv::platform
