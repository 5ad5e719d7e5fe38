#include <cctype>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/json_faults.h"
#include "app/core/utf8.h"
#include "app/providers/internal.h"

namespace qv::providers {

std::string status_with_reason(int status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 529: reason = "Site Overloaded"; break;
    default: break;
  }
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

std::string json_parse_message(std::string_view text) {
  auto limited = parse_json(text, "reply");
  if (limited) return "unexpected value";
  // The parser's own words say where the text broke; a text that only nests too deeply
  // is never parsed whole.
  if (limited.error().message != "The reply is not valid JSON.") return limited.error().message;
  auto fault = json_fault(text, "reply");
  return fault ? fault->message : "unexpected value";
}

std::optional<std::string> text_field(const OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("text");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Task<void> io_sleep(ProviderIo& io, std::chrono::nanoseconds d) { co_await io.time->sleep(d); }

std::uint64_t io_jitter_nanos(ProviderIo& io) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(io.time->steady().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}


}  // namespace qv::providers

namespace qv::providers {
std::optional<std::string> InboundResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}
}  // namespace qv::providers
