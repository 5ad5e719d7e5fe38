// Failure values, and the reading of a provider's own words that both dialects share.

#include "app/providers/failure.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/internal.h"
#include "app/providers/reply_reading.h"

namespace qv::providers {

namespace {

// Turns an HTTP failure status, an error text inside a reply, a transport error or a plain Error
// into a ProviderFailure. The paths that start from provider text share kind_of_words, which picks
// a kind from phrases in the message, and retry_hint_seconds, which reads a wait out of the same
// text. A status can then override or refine the kind the words gave. The transient flag is worked
// out apart from the kind, so a caller has to look at both.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Matching is by substring and case-sensitive: the needles are lower case, so the caller must
// lower the text first.
template <std::size_t N>
bool has_any(std::string_view text, const std::string_view (&needles)[N]) {
  for (auto n : needles)
    if (contains(text, n)) return true;
  return false;
}

constexpr std::string_view kQuotaWords[] = {
    "insufficient_quota", "exceeded your current quota", "quota exceeded", "billing", "credit balance",
    "out of credits",     "insufficient credits",        "payment required", "usage limit"};
// Some phrases stand here with a space and with an underscore because messages may quote an error
// code; "throttl" is a stem that covers both "throttled" and "throttling".
constexpr std::string_view kBusyWords[] = {
    "too many requests", "rate limit",           "rate_limit",           "overloaded",        "temporarily unavailable",
    "at capacity",       "over capacity",        "try again in a moment", "resource exhausted", "resource_exhausted",
    "throttl"};

bool busy_status(int status) { return status == 429 || status == 502 || status == 503 || status == 504 || status == 529; }

}  // namespace

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNetwork: return "network";
    case FailureKind::kTimeout: return "timeout";
    case FailureKind::kCancelled: return "cancelled";
    case FailureKind::kTooLarge: return "tooLarge";
    case FailureKind::kStatus: return "status";
    case FailureKind::kAuth: return "auth";
    case FailureKind::kBusy: return "busy";
    case FailureKind::kQuota: return "quota";
    case FailureKind::kOverflow: return "overflow";
    case FailureKind::kOutputLimit: return "outputLimit";
    case FailureKind::kToolsRefused: return "toolsRefused";
    case FailureKind::kImagesRefused: return "imagesRefused";
    case FailureKind::kSearchRefused: return "searchRefused";
    case FailureKind::kBadReply: return "badReply";
    case FailureKind::kReplyError: return "replyError";
    case FailureKind::kUnavailable: return "unavailable";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a kind added without a name.
  return "unknown";
}

bool is_quota_text(std::string_view text) { return has_any(to_lower(text), kQuotaWords); }

bool is_image_refusal_text(std::string_view text) {
  const std::string e = to_lower(text);
  // These words veto a match and so must be tested first: "Unsupported image input: file exceeds 5
  // MB" is about one file's size, not about a model that takes no images.
  for (std::string_view no : {"role", "too large", "too big", "exceeds"})
    if (contains(e, no)) return false;
  for (std::string_view yes :
       {"does not support image input", "doesn't support image input", "unsupported image input",
        "does not support images", "does not support vision", "image input is not supported", "images are not supported",
        "vision is not supported", "not a multimodal model", "image_url is only supported by certain models"})
    if (contains(e, yes)) return true;
  return contains(e, "no endpoints found") && contains(e, "support image input");
}

// Returns seconds: "try again in 250ms" gives 0.25, "retry after 2 minutes" gives 120, and a
// number with no unit is taken as seconds. The phrases are tried in list order, not in the order
// they stand in the text, and the first one followed by a usable number wins.
std::optional<double> retry_hint_seconds(std::string_view text) {
  std::string e = to_lower(text);
  auto skip_ws = [](std::string_view s) { return without_leading_space(s); };
  for (std::string_view hint : {"retry after", "retry-after:", "try again in"}) {
    auto pos = e.find(hint);
    if (pos == std::string::npos) continue;
    std::string_view rest = skip_ws(std::string_view(e).substr(pos + hint.size()));
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    double value = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, value, std::chars_format::fixed);
    // The whole run of digits and dots must parse, so "1.2.3" is refused, as is "try again in a
    // moment" with no digits. A refusal moves on to the next phrase instead of ending the search.
    if (n == 0 || ec != std::errc() || p != rest.data() + n || !std::isfinite(value)) continue;
    std::string_view unit = skip_ws(rest.substr(n));
    // "ms" has to be tested before "m", or milliseconds would be multiplied as minutes. The "mo"
    // exception keeps "5 more seconds" at 5 instead of 300.
    if (unit.substr(0, 2) == "ms") value /= 1000.0;
    else if (unit.substr(0, 1) == "m" && unit.substr(0, 2) != "mo") value *= 60.0;
    return value;
  }
  return std::nullopt;
}

// The order decides when several phrases match. Quota comes before busy, so "Rate limit: you
// exceeded your current quota" is kQuota, where waiting would not help. kReplyError doubles as
// "nothing recognised", and classify_status_failure relies on that.
FailureKind kind_of_words(std::string_view message) {
  const std::string e = to_lower(message);
  if (has_any(e, kQuotaWords)) return FailureKind::kQuota;
  if (has_any(e, kBusyWords)) return FailureKind::kBusy;
  if (is_max_tokens_error(message)) return FailureKind::kOutputLimit;
  if (is_image_refusal_text(message)) return FailureKind::kImagesRefused;
  if (is_tools_unsupported_error(message)) return FailureKind::kToolsRefused;
  if (is_context_overflow_error(message)) return FailureKind::kOverflow;
  return FailureKind::kReplyError;
}

std::string status_failure_message(std::string_view body) {
  Json parsed = parse_json_or_discarded(body);
  auto ptr = Json::json_pointer("/error/message");
  // contains guards at, which throws when the path is missing. A body without a string at that
  // path is shown as it came, cut at 200.
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains(ptr) && parsed.at(ptr).is_string())
    return parsed.at(ptr).get<std::string>();
  return cut_chars(body, 200);
}

ProviderFailure classify_status_failure(std::string_view label, std::string_view base_url, int status,
                                        std::string_view body, const std::optional<std::string>& retry_after) {
  const std::string message = status_failure_message(body);
  const std::string suffix = retry_after_suffix(retry_after);
  FailureKind kind = kind_of_words(message);
  // A 402 is quota whatever the words say. A busy status beats the words except for quota: 429
  // with "insufficient_quota" stays kQuota, while 503 with an overflow message becomes kBusy. For
  // other statuses recognised words win, so 400 can be kOverflow, and 401 or 403 becomes kAuth
  // when nothing was recognised.
  if (status == 402) kind = FailureKind::kQuota;
  else if (busy_status(status) && kind != FailureKind::kQuota) kind = FailureKind::kBusy;
  else if (kind == FailureKind::kReplyError) kind = status == 401 || status == 403 ? FailureKind::kAuth : FailureKind::kStatus;
  ProviderFailure f(kind, fmt::format("{} {}: {}{}", label, status_with_reason(status), message, suffix), status);
  // The provider's own hint comes first where it gave one; the header's stands behind it.
  f.retry_after = retry_hint_seconds(message + suffix);
  f.transient = is_retryable_generation_error(base_url, message);
  return f;
}

// There is no HTTP status to go by, so the status field stays 0 and the words alone decide the
// kind; kAuth and kStatus cannot come from here.
ProviderFailure classify_reply_failure(std::string_view label, std::string_view base_url, std::string_view text) {
  ProviderFailure f(kind_of_words(text), fmt::format("{}: {}", label, text));
  f.retry_after = retry_hint_seconds(text);
  f.transient = is_retryable_generation_error(base_url, text);
  return f;
}

ProviderFailure classify_transport_failure(const TransportError& error, std::string_view base_url) {
  FailureKind kind = FailureKind::kNetwork;
  if (error.kind == TransportFailure::kTooLarge) kind = FailureKind::kTooLarge;
  else if (error.kind == TransportFailure::kTimeout) kind = FailureKind::kTimeout;
  else if (error.kind == TransportFailure::kCancelled) kind = FailureKind::kCancelled;
  // The cap's own sentence already says what happened.
  ProviderFailure f(kind, kind == FailureKind::kTooLarge ? error.message : fmt::format("Network error: {}", error.message));
  // A failed or broken connection is transient by its kind alone. Other failures, timeouts
  // included, are transient if their text passes the retry test.
  f.transient = error.kind == TransportFailure::kConnect || error.kind == TransportFailure::kConnectionLost ||
                is_retryable_generation_error(base_url, f.message);
  return f;
}

ProviderFailure ProviderFailure::from_error(Error error) {
  // This refers into the error, so it must not be read once the message has been moved into the
  // failure below; the later steps read f.message instead.
  const std::string& text = error.message;
  FailureKind kind = FailureKind::kReplyError;
  // The spaces around 402 keep it from matching inside a longer number such as 14025.
  if (is_quota_text(text) || contains(text, " 402 ")) kind = FailureKind::kQuota;
  else if (is_busy_error(text)) kind = FailureKind::kBusy;
  else kind = kind_of_words(text);
  ProviderFailure f(kind, std::move(error.message));
  f.code = std::move(error.code);
  f.retry_after = retry_hint_seconds(f.message);
  f.transient = is_retryable_generation_error({}, f.message);
  return f;
}

}  // namespace qv::providers
