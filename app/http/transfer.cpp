/*
 * Parses request addresses and collects one HTTP response per hop from curl's callbacks into a
 * shared Transfer. Header lines build the status and header list until the blank line, where
 * deliver_head decides whether to follow a redirect, refuse an oversized body or show the head to
 * the caller. Body bytes are then counted against the cap and passed to the caller's callback or
 * appended to the response. A step that stops the transfer first records its reason in
 * local_failure, then returns a value curl takes as an abort.
 */
#include "app/http/transfer.h"

#include "app/core/text.h"
#include "app/http/curl_api.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace qv::http {

namespace detail {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<ParsedUrl> parse_url(const std::string& url) {
  CurlUrl u;
  if (!u.set(CURLUPART_URL, url.c_str())) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  ParsedUrl out;
  out.scheme = std::move(*scheme);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), ascii_lower);
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  auto host = u.get(CURLUPART_HOST);
  if (!host) return std::nullopt;
  out.host = std::move(*host);
  // An empty user part does not count as credentials, so it does not by itself stop redirects from
  // being followed.
  if (auto user = u.get(CURLUPART_USER)) out.has_user = !user->empty();
  return out;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (!u.set(CURLUPART_URL, base.c_str())) return std::nullopt;
  // The base must be set first, because curl resolves a relative reference against what the handle
  // already holds. Unknown schemes pass here; deliver_head rejects them by running the result
  // through parse_url.
  if (!u.set(CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME)) return std::nullopt;
  return u.get(CURLUPART_URL);
}

bool carries_credentials(const HttpRequest& req, const ParsedUrl& url) {
  if (url.has_user) return true;
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [](const HttpHeader& h) { return is_credential_header(h.name); });
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<PinEntry> pin_entry(const HttpPin& pin) {
  auto bracketed = [](const std::string& a) { return a.find(':') != std::string::npos ? "[" + a + "]" : a; };
  if (pin.addresses.empty()) return std::nullopt;
  if (pin.host.find(':') != std::string::npos)
    return PinEntry{true, fmt::format("{}:{}:{}:{}", bracketed(pin.host), pin.port, bracketed(pin.addresses.front()),
                                      pin.port)};
  std::string addresses;
  for (const auto& a : pin.addresses) {
    if (!addresses.empty()) addresses += ',';
    addresses += bracketed(a);
  }
  return PinEntry{false, fmt::format("{}:{}:{}", pin.host, pin.port, addresses)};
}

namespace {

void local_failure(Transfer& t, HttpFailure kind, std::string sentence) {
  // The first reason wins, so a later failure cannot hide what really ended the transfer.
  if (!t.local_failure) t.local_failure = detail::FailureText{kind, std::move(sentence)};
}

// "HTTP/1.1 404 Not Found" gives 404; a line without a space gives 0.
int parse_status(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

}  // namespace

bool deliver_head(Transfer& t) {
  t.head_complete = true;
  const HttpRequest& req = t.request;
  int status = t.response.status;
  // A request with credentials gets the 3xx response itself, so they are not sent on to another
  // address. The same happens once ten redirects have been followed, or when Location is missing
  // or unusable.
  if (req.follow_redirects && !t.credentials && is_redirect_status(status) && t.redirects < kMaxRedirects) {
    if (auto location = t.response.header("Location")) {
      if (auto next = resolve_location(req.url, *location); next && parse_url(*next)) {
        t.will_follow = true;
        t.redirect_to = std::move(*next);
        // Returning here skips the length check and on_head, so the caller does not see the head
        // of a hop that is followed.
        return true;
      }
    }
  }
  if (auto length = t.response.header("Content-Length")) {
    std::uint64_t n = 0;
    bool digits = !length->empty();
    for (char c : *length) {
      if (c < '0' || c > '9' || n > std::numeric_limits<std::uint64_t>::max() / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A HEAD response announces a length but sends no body, so it is exempt. A length that is not
    // all digits is ignored, leaving the cap to write_callback.
    if (digits && req.method != "HEAD" && n > req.max_body_bytes) {
      local_failure(t, HttpFailure::too_large, detail::too_large_sentence(t.url.host, req.max_body_bytes));
      return false;
    }
  }
  if (!req.on_head) return true;
  try {
    if (req.on_head(t.response)) return true;
    local_failure(t, HttpFailure::cancelled, detail::cancelled_sentence(t.url.host));
  } catch (...) {
    // An exception must not unwind through curl's C code, so it is kept here and the transfer is
    // stopped by return value.
    t.callback_exception = std::current_exception();
    local_failure(t, HttpFailure::cancelled, detail::cancelled_sentence(t.url.host));
  }
  return false;
}

size_t header_callback(char* data, size_t, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  t.last_activity = t.now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t.response.status = parse_status(line);
    // Each status line starts a new head, so headers of an interim response do not leak into the
    // final one.
    t.response.headers.clear();
    t.head_complete = false;
    return n;
  }
  if (t.head_complete) return n;  // trailers
  if (line.empty()) {
    // The blank line after a 1xx response ends only that interim head; the final status line is
    // still to come.
    if (t.response.status >= 100 && t.response.status < 200) return n;
    return deliver_head(t) ? n : 0;
  }
  // A line starting with a space or tab continues the previous header's value, joined by one
  // space.
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    auto& last = t.response.headers.back().value;
    last.push_back(' ');
    last.append(trim_view(line));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.push_back(
      HttpHeader{std::string(trim_view(line.substr(0, colon))), std::string(trim_view(line.substr(colon + 1)))});
  return n;
}

size_t write_callback(char* data, size_t, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  t.last_activity = t.now();
  // Covers body bytes that arrive before a blank line has completed the head.
  if (!t.head_complete && !deliver_head(t)) return CURL_WRITEFUNC_ERROR;
  const HttpRequest& req = t.request;
  // Taking the minimum keeps the unsigned subtraction from wrapping. With a cap of 100 and 90
  // bytes counted, 10 more pass and 11 are refused.
  if (n > req.max_body_bytes - std::min(req.max_body_bytes, t.body_bytes)) {
    local_failure(t, HttpFailure::too_large, detail::too_large_sentence(t.url.host, req.max_body_bytes));
    return CURL_WRITEFUNC_ERROR;
  }
  t.body_bytes += n;
  // The body of a followed redirect counts towards the cap but is discarded.
  if (t.will_follow) return n;
  if (!req.on_body) {
    t.response.body.append(data, n);
    return n;
  }
  try {
    if (req.on_body(std::string_view(data, n))) return n;
    local_failure(t, HttpFailure::cancelled, detail::cancelled_sentence(t.url.host));
  } catch (...) {
    t.callback_exception = std::current_exception();
    local_failure(t, HttpFailure::cancelled, detail::cancelled_sentence(t.url.host));
  }
  return CURL_WRITEFUNC_ERROR;
}

int progress_callback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(userp);
  // curl also calls this when nothing has moved, so only changed counters count as activity;
  // otherwise a stalled transfer would look alive.
  if (dlnow != t.last_down || ulnow != t.last_up) {
    t.last_down = dlnow;
    t.last_up = ulnow;
    t.last_activity = t.now();
  }
  return 0;
}

}  // namespace detail

using detail::ascii_lower;

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

bool is_credential_header(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  // Matches anywhere in the name, so "X-Api-Key" and "Authorization" both count. A match makes
  // carries_credentials true for the request.
  for (std::string_view word : {"auth", "key", "token", "secret", "cookie", "password", "session"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace qv::http
