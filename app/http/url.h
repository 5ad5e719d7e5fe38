#pragma once
// Web addresses as the tools read them: parts of an absolute address, a reference resolved
// against a base, and the values of its query. Any scheme parses; callers check the one
// they accept.
//
// Reading an address needs libcurl, loaded by the first call; without it no address parses.
//
// Thread safety: pure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

struct Url {
  std::string text;      // the whole address as written back (normalised)
  std::string scheme;    // lower case
  std::string user;      // empty when none
  std::string password;  // empty when none
  std::string host;      // without the brackets of an IPv6 literal; empty when none
  std::optional<int> port;
  std::string path;
  std::string query;     // without "?"; empty when none

  // The explicit port, else 443 for https and 80 for http (0 for other schemes).
  int port_or_default() const;
};

// An absolute address, or none.
std::optional<Url> parse_web_url(std::string_view text);
// `reference` read against `base` (an absolute reference stands alone), or none.
std::optional<Url> resolve_web_url(const Url& base, std::string_view reference);
// The same address with another scheme.
std::optional<Url> with_scheme(const Url& url, std::string_view scheme);
// The address as it may be shown or logged: any "user:password@" before the host left out.
// Reads the text only, so it works on an address that does not parse.
std::string without_user_info(std::string_view address);
// The first value of `key` in the query, form-decoded ("+" is a space, %XX decoded).
std::optional<std::string> query_value(const Url& url, std::string_view key);
// One part form-encoded: letters, digits and "-._*" stay, a space is "+", any other byte %XX.
std::string form_encode_part(std::string_view s);
// One path segment or query value: everything but RFC 3986's unreserved characters as %XX.
std::string percent_encode(std::string_view s);
// "k=v&k2=v2", each part form-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qv::http
