#include "app/http/url.h"

#include "app/http/curl_api.h"

#include <algorithm>

namespace qv::http {
namespace {

using detail::CurlUrl;

constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;

std::optional<Url> read(const CurlUrl& u) {
  Url out;
  auto text = u.get(CURLUPART_URL);
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!text || !scheme) return std::nullopt;
  out.text = std::move(*text);
  out.scheme = std::move(*scheme);
  for (char& c : out.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.user = u.get(CURLUPART_USER).value_or("");
  out.password = u.get(CURLUPART_PASSWORD).value_or("");
  out.host = u.get(CURLUPART_HOST).value_or("");
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (auto port = u.get(CURLUPART_PORT)) {
    try {
      out.port = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  out.path = u.get(CURLUPART_PATH).value_or("");
  out.query = u.get(CURLUPART_QUERY).value_or("");
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

int Url::port_or_default() const {
  if (port) return *port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::optional<Url> parse_web_url(std::string_view text) {
  CurlUrl u;
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (!u.set(CURLUPART_URL, owned.c_str(), kFlags)) return std::nullopt;
  return read(u);
}

std::optional<Url> resolve_web_url(const Url& base, std::string_view reference) {
  CurlUrl u;
  const std::string owned(reference);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (!u.set(CURLUPART_URL, base.text.c_str(), kFlags)) return std::nullopt;
  if (!u.set(CURLUPART_URL, owned.c_str(), kFlags)) return std::nullopt;
  return read(u);
}

std::optional<Url> with_scheme(const Url& url, std::string_view scheme) {
  CurlUrl u;
  if (!u.set(CURLUPART_URL, url.text.c_str(), kFlags)) return std::nullopt;
  const std::string s(scheme);
  if (!u.set(CURLUPART_SCHEME, s.c_str(), CURLU_NON_SUPPORT_SCHEME)) return std::nullopt;
  return read(u);
}

std::optional<std::string> query_value(const Url& url, std::string_view key) {
  std::string_view q = url.query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode_part(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_part(k);
    out += '=';
    out += form_encode_part(v);
  }
  return out;
}

namespace {

// "host" or "host:port" with a port of digits: what an authority without user info looks like.
bool plain_host_and_port(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(']', colon) != std::string_view::npos) return true;
  const std::string_view port = s.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a server's address looks like after the "@": a bracketed IPv6 literal, a host name
// ("_" allowed, as containers and local networks name them) with a dot, "localhost", or any
// host with a port; with `bare`, also a bare name without a port.
bool looks_like_server(std::string_view s, bool bare) {
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = s.substr(close + 1);
    return after.empty() || (after.starts_with(':') && all_digits(after.substr(1)));
  }
  const std::size_t colon = s.rfind(':');
  const std::string_view host = s.substr(0, colon);
  if (host.empty()) return false;
  const bool name = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!name) return false;
  if (colon != std::string_view::npos) return all_digits(s.substr(colon + 1));
  return bare || host.find('.') != std::string_view::npos || host == "localhost";
}

}  // namespace

std::string without_user_info(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = std::min(address.find_first_of("/?#", host_start), address.size());
  const std::string_view before_break = address.substr(host_start, authority_end - host_start);
  if (before_break.find('@') == std::string_view::npos && !plain_host_and_port(before_break)) {
    // "user:pass/word@host": a password may hold "/", "?" or "#", and then the host only ends
    // at the first of them after the "@" that follows.
    const std::size_t first_at = address.find('@', authority_end);
    if (first_at != std::string_view::npos)
      authority_end = std::min(address.find_first_of("/?#", first_at), address.size());
  }
  std::size_t at = address.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at < host_start) at = std::string_view::npos;
  // A password may also hold "@" before its "/", "?" or "#", or be digits that read as a port
  // ("bob:9876/5432@host"): when a server's address follows a later "@", what comes before
  // that "@" is the user info too. Leaving out too much beats showing part of a password.
  if (!address.substr(host_start).starts_with('[') &&
      address.substr(host_start, authority_end - host_start).find(':') != std::string_view::npos) {
    // A bare name ("waha") counts only where no "@" before it was taken: "@b" in a query
    // after a host found is no host.
    for (const bool bare : {false, true}) {
      if (bare && at != std::string_view::npos) break;
      for (std::size_t later = address.find('@', authority_end); later != std::string_view::npos;
           later = address.find('@', later + 1)) {
        const std::size_t end = std::min(address.find_first_of("/?#", later), address.size());
        if (!looks_like_server(address.substr(later + 1, end - later - 1), bare)) continue;
        at = later;
        break;
      }
      if (at != std::string_view::npos) break;
    }
  }
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, host_start)) + std::string(address.substr(at + 1));
}

}  // namespace qv::http
