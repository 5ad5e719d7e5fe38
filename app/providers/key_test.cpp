// The key test of the settings window: one cheap authenticated request, no storage.

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/providers/models.h"

namespace qv::providers {

namespace {
// Covers the whole request. When it runs out before a status has arrived, the outcome is
// "timeout".
constexpr std::chrono::milliseconds kKeyTestTimeout{10'000};

// A plausibility check, not a format check: up to 8192 bytes without control characters. An
// accepted key can therefore go into a header without breaking the header line. An empty key
// passes here, so the caller tests for that first.
bool looks_like_key(std::string_view key) {
  if (key.size() > 8192) return false;
  std::size_t i = 0;
  while (i < key.size()) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // For example, the bytes C2 85 (U+0085) are refused, while C2 A3 (U+00A3) passes.
    if (c == 0xC2 && i + 1 < key.size()) {  // U+0080..U+009F are C2 80..C2 9F
      auto n = static_cast<unsigned char>(key[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
    ++i;
  }
  return true;
}
}  // namespace

std::string key_test_url(std::string_view provider, bool bearer, std::string_view base_url) {
  if (provider == "openrouter") return fmt::format("{}/key", base_url);
  if (bearer) return fmt::format("{}/models", base_url);
  return fmt::format("{}/v1/models?limit=1", base_url);
}

// A status always wins over `timed_out`. Codes outside the named ones, such as 302 or 400, give
// "status".
std::string key_test_outcome_name(std::optional<int> status, bool timed_out) {
  if (!status) return timed_out ? "timeout" : "unreachable";
  int s = *status;
  if (s >= 200 && s <= 299) return "accepted";
  if (s == 401 || s == 403) return "refused";
  if (s == 404) return "notFound";
  if (s == 429) return "limited";
  if (s >= 500 && s <= 599) return "serverError";
  return "status";
}

OrderedJson key_test_json(const KeyTestResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  j["outcome"] = r.outcome;
  j["status"] = json_or_null(r.status);
  j["label"] = r.label;
  return j;
}

// Bad input and a transport that cannot run come back as errors. Once a request was tried,
// refusals, timeouts and unreachable hosts are ordinary results with `ok` false.
Task<Result<KeyTestResult>> provider_key_test(ProviderTransport& transport, const ProviderSettings& settings,
                                              std::string_view window, std::string id, std::string key) {
  if (window != "settings" && window != "workspace") co_return fail("Only Settings can test a key.");
  // Trimmed before the checks, so white space picked up while pasting does not fail the key.
  key = trim(key);
  if (key.empty()) co_return fail("Paste a key first.");
  if (!looks_like_key(key)) co_return fail("That does not look like an API key.");

  std::string base, label;
  bool bearer = true;
  if (id == "custom") {
    base = trim_trailing_slashes(trim(settings.custom_base_url));
    if (base.rfind("https://", 0) != 0 && base.rfind("http://", 0) != 0) co_return fail("Set the gateway's base URL first.");
    label = "Custom gateway";
    bearer = settings.custom_dialect != "anthropic";
  } else {
    auto row = builtin_provider(id, settings);
    if (!row) co_return fail("Unknown provider.");
    if (row->note || row->base_url.empty()) co_return fail("Quonvelli cannot call this provider yet.");
    if (is_account_provider(id) || row->keyless) co_return fail("This provider does not use an API key.");
    label = std::string(row->display_name);
    bearer = row->dialect == kDialectOpenAi;
    base = trim_trailing_slashes(row->base_url);
  }

  OutboundRequest req;
  req.method = "GET";
  req.url = key_test_url(id, bearer, base);
  req.total_timeout = kKeyTestTimeout;
  req.user_agent = "Quonvelli/0.1.1";
  req.headers.emplace_back("accept", "application/json");
  // The same flag chose the URL, so path and headers belong to one dialect.
  if (bearer) {
    req.headers.emplace_back("authorization", "Bearer " + key);
  } else {
    req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
  }
  // Only the status matters: the body is never read.
  std::optional<int> status;
  // The status callback writes through a reference to the local above, which outlives the awaited
  // call. Returning false from the body callback ends the reading.
  auto failure = co_await transport.stream(
      std::move(req), [&](int s, const std::vector<std::pair<std::string, std::string>>&) { status = s; },
      [](std::string_view) { return false; });
  // Not a fault of the key or of the network: say what is missing here.
  if (!status && failure && failure->kind == TransportFailure::kUnavailable)
    co_return fail(fmt::format("Could not prepare the request. {}", failure->message));
  KeyTestResult out;
  out.label = std::move(label);
  out.status = status;
  // A timeout counts only when no status came; after that, the status alone decides.
  bool timed_out = !status && failure && failure->kind == TransportFailure::kTimeout;
  out.outcome = key_test_outcome_name(out.status, timed_out);
  // A 429 also counts as ok, although its outcome stays "limited".
  out.ok = out.outcome == "accepted" || out.outcome == "limited";
  co_return out;
}

}  // namespace qv::providers
