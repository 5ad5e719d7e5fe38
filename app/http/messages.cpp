/*
 * Checks methods, headers and proxy addresses before they reach curl, and words the outcome when a
 * request fails. describe_curl_failure pairs a curl code with a failure kind and a sentence, using
 * the proxy's CONNECT status and curl's error text to tell a proxy fault from a server fault. The
 * functions share no state of their own; the ones that parse an address or quote curl's text go
 * through the table from curl().
 */
#include "app/http/messages.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/http/curl_api.h"

namespace qv::http::detail {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts the characters HTTP allows in a token. Spaces, colons, control characters and bytes
// above ASCII fail, so "X-Key" passes and "X Key" does not.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string proxy_name(const std::optional<std::string>& proxy_shown) { return proxy_shown ? *proxy_shown : ""; }

// curl reports which host it failed to reach as "... to HOST port N ..."; with a proxy set that
// tells a proxy that is down from a bypassed host that is down.
bool failed_at_proxy(const std::optional<std::string>& proxy_shown, std::string_view detail) {
  if (!proxy_shown) return false;
  CurlUrl u;
  // A proxy address that cannot be parsed leaves no host to look for, so the proxy is blamed.
  if (!u.set(CURLUPART_URL, proxy_shown->c_str(), CURLU_NON_SUPPORT_SCHEME)) return true;
  auto host = u.get(CURLUPART_HOST);
  if (!host) return true;
  std::string needle = fmt::format(" to {} port", *host);
  return detail.empty() || detail.find(needle) != std::string_view::npos;
}

std::string curl_code_text(CURLcode code) {
  auto api = curl();
  // The numeric form is the fallback for when the library, and with it curl_easy_strerror, is not
  // available.
  return api ? (*api)->easy_strerror(code) : fmt::format("curl code {}", static_cast<int>(code));
}

}  // namespace

std::string group_digits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1048576 has
    // seven, so commas fall before index 1 (six left) and index 4 (three left). The i > 0 test
    // keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Whole seconds are shown as seconds and all else as milliseconds: 60000 gives "60 seconds", 1500
// gives "1,500 milliseconds" and 0 gives "0 seconds". The duration must not be negative, since the
// cast to unsigned would turn it into a huge number.
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) {
    auto s = ms / 1000;
    return fmt::format("{} second{}", group_digits(static_cast<std::uint64_t>(s)), s == 1 ? "" : "s");
  }
  return fmt::format("{} millisecond{}", group_digits(static_cast<std::uint64_t>(ms)), ms == 1 ? "" : "s");
}

std::string timeout_sentence(std::string_view host, std::chrono::milliseconds d) {
  return fmt::format("The request to {} took longer than {} and was stopped.", host, duration_text(d));
}

std::string idle_sentence(std::string_view host, std::chrono::milliseconds d) {
  return fmt::format("The server at {} sent nothing for {}, so the request was stopped.", host, duration_text(d));
}

std::string too_large_sentence(std::string_view host, std::size_t limit) {
  return fmt::format("The response from {} is larger than the limit of {} bytes.", host, group_digits(limit));
}

std::string cancelled_sentence(std::string_view host) { return fmt::format("The request to {} was cancelled.", host); }

FailureText describe_curl_failure(CURLcode code, std::string_view host, const std::optional<std::string>& proxy_shown,
                                  long connect_code, std::string_view curl_detail,
                                  std::chrono::milliseconds connect_timeout) {
  const std::string proxy = proxy_name(proxy_shown);
  // Tested before the curl code, because a proxy that answered CONNECT with a refusal explains the
  // failure better than the code that follows from it. Zero means no CONNECT answer, and 2xx means
  // the tunnel opened, so both go on to the switch; 407 ends here as "status 407".
  if (proxy_shown && connect_code != 0 && (connect_code < 200 || connect_code > 299))
    return {HttpFailure::proxy,
            fmt::format("The proxy {} refused the connection to {} (status {}).", proxy, host, connect_code)};
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {HttpFailure::invalid_request, std::string(kInvalidUrlSentence)};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {HttpFailure::proxy, fmt::format("Could not find the proxy {}.", proxy)};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {HttpFailure::resolve, fmt::format("Could not find the server {}.", host)};
    case CURLE_COULDNT_CONNECT:
      // curl uses the same code whether the proxy or the server could not be reached, so its error
      // text decides which one is named.
      if (failed_at_proxy(proxy_shown, curl_detail))
        return {HttpFailure::proxy, fmt::format("Could not connect to the proxy {}.", proxy)};
      return {HttpFailure::connect, fmt::format("Could not connect to {}.", host)};
    case CURLE_OPERATION_TIMEDOUT:
      // A curl timeout is worded as a connection that took too long, quoting connect_timeout. The
      // total and idle limits have sentences of their own above.
      if (failed_at_proxy(proxy_shown, curl_detail))
        return {HttpFailure::proxy,
                fmt::format("Could not connect to the proxy {} within {}.", proxy, duration_text(connect_timeout))};
      return {HttpFailure::connect,
              fmt::format("Could not connect to {} within {}.", host, duration_text(connect_timeout))};
    case CURLE_PROXY:
      return {HttpFailure::proxy, fmt::format("The proxy {} refused the connection to {}.", proxy, host)};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {HttpFailure::tls,
              fmt::format("The certificate of {} could not be verified, so the secure connection was refused.", host)};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return {HttpFailure::tls, fmt::format("The secure connection to {} could not be set up.", host)};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return {HttpFailure::connection_lost,
              fmt::format("The connection to {} was lost before the response was complete.", host)};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
      return {HttpFailure::other, fmt::format("The server at {} sent a reply that is not valid HTTP.", host)};
    case CURLE_OUT_OF_MEMORY:
      return {HttpFailure::other, fmt::format("The request to {} failed: out of memory.", host)};
    // Codes without a case keep curl's own description in the sentence, so the cause can still be
    // traced.
    default:
      return {HttpFailure::other, fmt::format("The request to {} failed ({}).", host, curl_code_text(code))};
  }
}

bool valid_method(std::string_view method) {
  // The emptiness test is needed because all_of is true for an empty range. Lower-case and custom
  // methods pass.
  return !method.empty() && method.size() <= 32 && std::all_of(method.begin(), method.end(), is_token_char);
}

bool valid_header(const HttpHeader& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) return false;
  // A line break would end the header early and start another one, and a NUL would cut the value
  // short once it is passed as a C string. An empty value is allowed.
  return std::none_of(h.value.begin(), h.value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<std::string> usable_proxy_url(const std::string& url) {
  CurlUrl u;
  // The flag lets the parser accept schemes it does not know itself, which leaves the decision to
  // the kSchemes list below.
  if (!u.set(CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(), ascii_lower);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), *scheme) == kSchemes.end()) return std::nullopt;
  if (!u.get(CURLUPART_HOST)) return std::nullopt;
  if (scheme->rfind("socks", 0) == 0 && !u.get(CURLUPART_PORT) && !u.set(CURLUPART_PORT, "1080")) return std::nullopt;
  // The address is put together again from the parsed parts, so it includes a port added above.
  return u.get(CURLUPART_URL);
}

}  // namespace qv::http::detail
