// One chat request, its retries, and the readers of its reply.

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/internal.h"

namespace qv::providers {

namespace {

constexpr std::string_view kOpenRouterPrefix = "https://openrouter.ai/";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

bool is_openrouter_url(std::string_view base_url) { return base_url.substr(0, kOpenRouterPrefix.size()) == kOpenRouterPrefix; }

void apply_reasoning_config(const ResolvedEngine& engine, OrderedJson& body) {
  const bool openai = engine.openai_compatible();
  const bool openrouter = is_openrouter_url(engine.base_url);
  if (engine.reasoning) {
    const auto& r = *engine.reasoning;
    if (openai && !openrouter) {
      if (r.mode == kModeBudget && r.budget && *r.budget != 0) {
        body["reasoning"] = OrderedJson{{"max_tokens", *r.budget}};
        body["max_tokens"] = static_cast<std::uint64_t>(*r.budget) + 4096;
      } else {
        body["reasoning_effort"] = r.effort;
      }
    } else if (openai) {
      body["reasoning"] = OrderedJson{{"effort", r.effort}};
    } else if (r.mode == kModeBudget || r.mode == kModeAnthropicBudgetEffort) {
      std::uint64_t b = r.budget ? *r.budget : 2048;
      OrderedJson thinking;
      thinking["type"] = "enabled";
      thinking["budget_tokens"] = b;
      body["thinking"] = std::move(thinking);
      body["max_tokens"] = b + 4096;
      if (r.mode == kModeAnthropicBudgetEffort) body["output_config"] = OrderedJson{{"effort", r.effort}};
    } else if (r.mode == kModeAnthropicAdaptive) {
      body["thinking"] = OrderedJson{{"type", "adaptive"}};
      body["output_config"] = OrderedJson{{"effort", r.effort}};
    }
  }
  if (openrouter && engine.model.rfind("stealth/space-bunny-alpha", 0) == 0) {
    body["max_tokens"] = 16384;
    body["reasoning"] = OrderedJson{{"effort", "low"}};
  }
  if (openai) {
    std::string m = ascii_lower(engine.model);
    if (contains(m, "luna") || m.rfind("gpt-6", 0) == 0 || m.rfind("o3", 0) == 0 || m.rfind("o4", 0) == 0) {
      if (!body.contains("reasoning_effort") && !body.contains("reasoning")) body["reasoning_effort"] = "low";
      auto it = body.find("max_tokens");
      bool fine = it != body.end() && it->is_number_unsigned() && it->get<std::uint64_t>() >= 8192;
      if (it != body.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 8192)
        fine = true;
      if (!fine) body["max_tokens"] = 8192;
    }
  }
}

std::string extract_reply_text(const OrderedJson& message) {
  if (!message.is_object()) return {};
  for (const char* key : {"content", "reasoning_content", "output_text", "text"}) {
    auto it = message.find(key);
    if (it != message.end() && it->is_string()) {
      std::string t = trim(it->get_ref<const std::string&>());
      if (!t.empty()) return t;
    }
  }
  if (auto it = message.find("reasoning"); it != message.end()) {
    const OrderedJson* text = nullptr;
    if (it->is_string()) text = &*it;
    else if (it->is_object())
      if (auto s = it->find("summary"); s != it->end() && s->is_string()) text = &*s;
    if (text) return trim(text->get_ref<const std::string&>());
  }
  return {};
}

std::string first_choice_message(bool openai_compatible, const OrderedJson& reply) {
  if (openai_compatible) {
    auto ptr = OrderedJson::json_pointer("/choices/0/message");
    if (!reply.is_object() || !reply.contains(ptr)) return {};
    return extract_reply_text(reply.at(ptr));
  }
  if (!reply.is_object()) return {};
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : *content) {
    if (auto t = text_field(part)) {
      if (!first) out += '\n';
      out += *t;
      first = false;
    }
  }
  return out;
}

bool reply_truncated(bool openai_compatible, const OrderedJson& reply) {
  if (!reply.is_object()) return false;
  auto ptr = OrderedJson::json_pointer(openai_compatible ? "/choices/0/finish_reason" : "/stop_reason");
  if (!reply.contains(ptr)) return false;
  const auto& v = reply.at(ptr);
  return v.is_string() && v == (openai_compatible ? "length" : "max_tokens");
}

std::string budget_spent_thinking_error(bool flag) {
  return flag ? "The model used its whole response budget thinking and still returned no answer. Choose a model that "
                "answers directly and try again."
              : "No response text.";
}

bool is_retryable_generation_error(std::string_view base_url, std::string_view error) {
  std::string e = to_lower(error);
  if (contains(e, "provider returned an empty response") || contains(e, "error sending request") ||
      contains(e, "error decoding response body"))
    return true;
  return is_openrouter_url(base_url) && contains(e, "json error injected into sse stream");
}

bool is_busy_error(std::string_view error) {
  std::string e = to_lower(error);
  for (auto q : {"insufficient_quota", "exceeded your current quota", "quota exceeded", "billing", "credit balance",
                 "out of credits", "insufficient credits", "payment required", "usage limit"})
    if (contains(e, q)) return false;
  for (auto s : {" 429 ", " 502 ", " 503 ", " 504 ", " 529 "})
    if (contains(e, s)) return true;
  for (auto p : {"too many requests", "rate limit", "rate_limit", "overloaded", "temporarily unavailable", "at capacity",
                 "over capacity", "try again in a moment", "resource exhausted", "resource_exhausted", "throttl"})
    if (contains(e, p)) return true;
  return false;
}

std::optional<std::chrono::nanoseconds> busy_retry_delay(std::string_view error, unsigned attempt,
                                                         std::uint64_t wall_nanos) {
  if (attempt > 2 || !is_busy_error(error)) return std::nullopt;
  std::string e = to_lower(error);
  auto skip_ws = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    return s;
  };
  std::optional<double> seconds;
  for (std::string_view hint : {"retry after", "retry-after:", "try again in"}) {
    auto pos = e.find(hint);
    if (pos == std::string::npos) continue;
    std::string_view rest = skip_ws(std::string_view(e).substr(pos + hint.size()));
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    double value = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, value, std::chars_format::fixed);
    if (n == 0 || ec != std::errc() || p != rest.data() + n || !std::isfinite(value)) continue;
    std::string_view unit = skip_ws(rest.substr(n));
    if (unit.substr(0, 2) == "ms") value /= 1000.0;
    else if (unit.substr(0, 1) == "m" && unit.substr(0, 2) != "mo") value *= 60.0;
    seconds = value;
    break;
  }
  bool hinted = seconds.has_value();
  double wait = hinted ? *seconds : 5.0 * static_cast<double>(1u << attempt);
  wait = std::min(wait, 60.0);
  if (!hinted) {
    double j = static_cast<double>((wall_nanos % 1'000'000'000ull) % 1000ull);
    wait += wait * 0.5 * j / 1000.0;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(wait * 1e9)));
}

namespace {

// One request; `transient` is set when it failed on a passing network fault.
Task<Result<OrderedJson>> send_once_unredacted(ProviderIo& io, std::chrono::milliseconds limit,
                                               const ResolvedEngine& engine, std::string key, OrderedJson body,
                                               std::optional<std::string> session, bool& transient) {
  transient = false;
  std::optional<Result<OrderedJson>> routed;
  if (is_account_provider_key(engine.key_name)) {
    if (!io.account_request) co_return fail(fmt::format("{} sign-in requests are not available here.", engine.label));
    routed.emplace(co_await io.account_request(engine.key_name.substr(9), std::move(body)));
  } else if (is_opencode_zen(engine)) {
    if (!io.gateway_request) co_return fail(fmt::format("{} gateway requests are not available here.", engine.label));
    routed.emplace(co_await io.gateway_request(engine, std::move(key), std::move(body)));
  }
  if (routed) {
    if (!routed->ok()) co_return std::move(*routed).error();
    OrderedJson reply = std::move(routed->value());
    if (auto err = reply_error_text(reply)) co_return fail(fmt::format("{}: {}", engine.label, *err));
    if (!reply.is_object() || !reply.contains(OrderedJson::json_pointer("/choices/0/message")))
      co_return fail(fmt::format("{} returned no chat message.", engine.label));
    co_return reply;
  }

  auto headers = chat_request_headers(engine, key, session);
  if (!headers) co_return std::move(headers).error();
  OutboundRequest req;
  req.url = provider_endpoint_url(engine.openai_compatible(), engine.base_url);
  req.headers = std::move(*headers);
  req.body = dump_json(body);
  req.total_timeout = limit;
  auto fetched = co_await io.transport->fetch(std::move(req));
  if (auto* terr = std::get_if<TransportError>(&fetched)) {
    if (terr->kind == TransportFailure::kTooLarge) co_return fail(terr->message);
    transient = terr->kind == TransportFailure::kConnect || terr->kind == TransportFailure::kConnectionLost;
    co_return fail(fmt::format("Network error: {}", terr->message));
  }
  auto& resp = std::get<InboundResponse>(fetched);
  std::string suffix = retry_after_suffix(resp.header("retry-after"));
  std::string text = lossy_utf8(resp.body);
  if (resp.status < 200 || resp.status > 299) co_return fail(http_status_error(engine.label, resp.status, text, suffix));

  OrderedJson reply = parse_ordered_json_or_discarded(text);
  if (reply.is_discarded()) co_return fail(fmt::format("Bad API response: {}", json_parse_message(text)));
  if (auto err = reply_error_text(reply)) co_return fail(fmt::format("{}: {}", engine.label, *err));
  if (!engine.openai_compatible()) co_return reply;
  auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  bool has_choice = reply.is_object() && choices != reply.end() && choices->is_array() && !choices->empty() &&
                    (*choices)[0].is_object() && (*choices)[0].contains("message");
  if (!has_choice) {
    append_app_log(redact_secrets(fmt::format("chat response without choices from {}: fields=[{}]", engine.label,
                                              reply_field_names(&reply).value_or(""))));
    co_return fail(fmt::format("{} returned no chat completion. Try again or choose another model.", engine.label));
  }
  co_return reply;
}

// A provider's failure text may quote what it was sent; none of it leaves unredacted.
Task<Result<OrderedJson>> send_once(ProviderIo& io, std::chrono::milliseconds limit, const ResolvedEngine& engine,
                                    std::string key, OrderedJson body, std::optional<std::string> session,
                                    bool& transient) {
  const std::string sent_key = key;
  auto sent = co_await send_once_unredacted(io, limit, engine, std::move(key), std::move(body), std::move(session),
                                            transient);
  if (!sent) {
    Error error = std::move(sent).error();
    error.message = redact_provider_text(error.message, sent_key);
    co_return error;
  }
  co_return sent;
}

}  // namespace

Task<Result<OrderedJson>> send_chat_request(ProviderIo& io, std::chrono::milliseconds limit,
                                            const ResolvedEngine& engine, std::string key, OrderedJson body,
                                            std::optional<std::string> session) {
  bool transient = false;
  co_return co_await send_once(io, limit, engine, std::move(key), std::move(body), std::move(session), transient);
}

Task<Result<OrderedJson>> send_with_retry(ProviderIo& io, std::chrono::milliseconds limit,
                                          const ResolvedEngine& engine, std::string key, OrderedJson body,
                                          std::optional<std::string> session) {
  unsigned generation = 0, busy = 0;
  for (;;) {
    bool transient = false;
    auto r = co_await send_once(io, limit, engine, key, body, session, transient);
    if (r.ok()) co_return r;
    const std::string& err = r.error().message;
    // The HTTP client says what kind of failure it met; providers that pass on a broken
    // generation say so in their error text.
    if (generation < kMaxGenerationRetries && (transient || is_retryable_generation_error(engine.base_url, err))) {
      log_line("chat retrying provider generation failure from {}", engine.label);
      co_await io_sleep(io, std::chrono::milliseconds(700) * (generation + 1));
      ++generation;
      continue;
    }
    if (auto wait = busy_retry_delay(err, busy, io_wall_nanos(io))) {
      ++busy;
      append_app_log(redact_secrets(fmt::format("chat {} is busy (attempt {}/{}); waiting {}s: {}", engine.label, busy,
                                                kMaxBusyRetries,
                                                std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), err)));
      co_await io_sleep(io, *wait);
      continue;
    }
    co_return r;
  }
}

}  // namespace qv::providers
