/*
 * Small helpers shared by the provider code: wording for failures, reading a text field, waiting
 * and jitter through the `ProviderIo` clock, and header lookup.
 */
#include <cctype>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/json_faults.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/providers/internal.h"

namespace qv::providers {

// 529 gives "529 Site Overloaded"; a status without a known reason gives the bare number.
std::string status_with_reason(int status) {
  // Anthropic's own word for its busy status, which no standard names.
  std::string_view reason = status == 529 ? std::string_view("Site Overloaded") : http::reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

std::string json_parse_message(std::string_view text) {
  auto limited = parse_json(text, "reply");
  // The text parsed, so the complaint is about its content and not its syntax.
  if (limited) return "unexpected value";
  // The parser's own words say where the text broke; a text that only nests too deeply
  // is never parsed whole.
  if (limited.error().message != "The reply is not valid JSON.") return limited.error().message;
  // Reached only for the generic message, which is compared word for word: rewording it in the
  // parser would skip this more exact fault.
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
  // A negative count would wrap to a huge number when cast to unsigned, so it becomes 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}


}  // namespace qv::providers

namespace qv::providers {
// Names match regardless of case, and the first match wins when a header repeats.
std::optional<std::string> InboundResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths keep `name[i]` in range below.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}
}  // namespace qv::providers
