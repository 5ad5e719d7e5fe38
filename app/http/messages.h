#pragma once
// Internal to app/http: the sentences a failed request turns into, and the checks on what a
// caller hands in. Each curl code is translated here, once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "app/http/http.h"

namespace qv::http::detail {

// "1,048,576"
std::string group_digits(std::uint64_t n);
// "30 seconds", "1 second", "250 milliseconds"
std::string duration_text(std::chrono::milliseconds d);

struct FailureText {
  HttpFailure kind;
  std::string sentence;
};

// What the finished transfer's curl code means for the user. `proxy_shown` is the proxy in
// use with its user information removed; `connect_code` is the proxy's CONNECT answer, if any.
FailureText describe_curl_failure(CURLcode code, std::string_view host, const std::optional<std::string>& proxy_shown,
                                  long connect_code, std::string_view curl_detail,
                                  std::chrono::milliseconds connect_timeout);

std::string timeout_sentence(std::string_view host, std::chrono::milliseconds d);
std::string idle_sentence(std::string_view host, std::chrono::milliseconds d);
std::string too_large_sentence(std::string_view host, std::size_t limit);
std::string cancelled_sentence(std::string_view host);

inline constexpr std::string_view kInvalidUrlSentence = "The address is not a valid http or https address.";
inline constexpr std::string_view kInvalidMethodSentence = "The request method is not valid.";
inline constexpr std::string_view kInvalidHeaderSentence =
    "A request header is not valid: its name must be a plain word and neither part may hold a line break.";

bool valid_method(std::string_view method);
bool valid_header(const HttpHeader& h);

// The proxy address as curl should get it, or nullopt when it cannot be used: not a URL, or a
// scheme curl cannot proxy through. A SOCKS address without a port gets 1080.
std::optional<std::string> usable_proxy_url(const std::string& url);

}  // namespace qv::http::detail
