// One chat request, its retries, and the readers of its reply.

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/core/json_lists.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/providers/internal.h"

namespace qv::providers {

namespace {

constexpr std::string_view kOpenRouterPrefix = "https://openrouter.ai/";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

bool is_openrouter_url(std::string_view base_url) { return base_url.substr(0, kOpenRouterPrefix.size()) == kOpenRouterPrefix; }

void apply_reasoning_config(const ResolvedEngine& engine, OrderedJson& body) {
  const bool openai = engine.openai_compatible();
  const bool openrouter = is_openrouter_url(engine.base_url);
  if (engine.reasoning) {
    const auto& r = *engine.reasoning;
    if (openai && !openrouter) {
      if (r.mode == ThinkingMode::budget && r.budget && *r.budget != 0) {
        body["reasoning"] = OrderedJson{{"max_tokens", *r.budget}};
        body["max_tokens"] = static_cast<std::uint64_t>(*r.budget) + 4096;
      } else {
        body["reasoning_effort"] = r.effort;
      }
    } else if (openai) {
      body["reasoning"] = OrderedJson{{"effort", r.effort}};
    } else if (r.mode == ThinkingMode::budget || r.mode == ThinkingMode::anthropic_budget_effort) {
      std::uint64_t b = r.budget ? *r.budget : 2048;
      OrderedJson thinking;
      thinking["type"] = "enabled";
      thinking["budget_tokens"] = b;
      body["thinking"] = std::move(thinking);
      body["max_tokens"] = b + 4096;
      if (r.mode == ThinkingMode::anthropic_budget_effort) body["output_config"] = OrderedJson{{"effort", r.effort}};
    } else if (r.mode == ThinkingMode::anthropic_adaptive) {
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
  if (is_quota_text(e)) return false;
  for (auto s : {" 429 ", " 502 ", " 503 ", " 504 ", " 529 "})
    if (contains(e, s)) return true;
  return kind_of_words(e) == FailureKind::kBusy;
}

namespace {

std::chrono::nanoseconds busy_wait(std::optional<double> seconds, unsigned attempt, std::uint64_t wall_nanos) {
  bool hinted = seconds.has_value();
  double wait = hinted ? *seconds : 5.0 * static_cast<double>(1u << attempt);
  wait = std::min(wait, 60.0);
  if (!hinted) {
    // The sub-second nanoseconds modulo 1,000, read in the clock's steps of 100 ns: 0, 100 .. 900.
    double j = static_cast<double>((wall_nanos % 1'000'000'000ull) % 1000ull / 100 * 100);
    wait += wait * 0.5 * j / 1000.0;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(wait * 1e9)));
}

}  // namespace

std::optional<std::chrono::nanoseconds> busy_retry_delay(const ProviderFailure& failure, unsigned attempt,
                                                         std::uint64_t wall_nanos) {
  if (attempt > 2 || failure.kind != FailureKind::kBusy) return std::nullopt;
  return busy_wait(failure.retry_after, attempt, wall_nanos);
}

std::optional<std::chrono::nanoseconds> busy_retry_delay(std::string_view error, unsigned attempt,
                                                         std::uint64_t wall_nanos) {
  if (attempt > 2 || !is_busy_error(error)) return std::nullopt;
  return busy_wait(retry_hint_seconds(error), attempt, wall_nanos);
}

namespace {

// One request. `body` stays the caller's: a retry sends it again, so nothing copies it but
// the routes that take it over.
// `written` is the body's text, shared with the transfer, or null to write it here.
Task<ProviderResult<OrderedJson>> send_once_unredacted(ProviderIo& io, std::chrono::milliseconds limit,
                                                       const ResolvedEngine& engine, std::string key,
                                                       const OrderedJson& body,
                                                       std::shared_ptr<const std::string> written,
                                                       std::optional<std::string> session) {
  const Dialect& dialect = dialect_of(engine);
  std::optional<Result<OrderedJson>> routed;
  if (is_account_provider_key(engine.key_name)) {
    if (io.accounts == nullptr)
      co_return ProviderFailure(FailureKind::kUnavailable,
                                fmt::format("{} sign-in requests are not available here.", engine.label));
    OrderedJson taken = body;
    routed.emplace(co_await io.accounts->request(engine.key_name.substr(9), std::move(taken)));
  } else if (is_opencode_zen(engine)) {
    if (io.gateway == nullptr)
      co_return ProviderFailure(FailureKind::kUnavailable,
                                fmt::format("{} gateway requests are not available here.", engine.label));
    OrderedJson taken = body;
    routed.emplace(co_await io.gateway->request(engine, std::move(key), std::move(taken)));
  }
  if (routed) {
    if (!routed->ok()) co_return ProviderFailure::from_error(std::move(*routed).error());
    OrderedJson reply = std::move(routed->value());
    if (auto err = reply_error_text(reply)) co_return dialect.reply_failure(engine, *err);
    if (!reply.is_object() || !reply.contains(OrderedJson::json_pointer("/choices/0/message")))
      co_return ProviderFailure(FailureKind::kBadReply, fmt::format("{} returned no chat message.", engine.label));
    co_return reply;
  }

  auto headers = chat_request_headers(engine, key, session);
  if (!headers) co_return ProviderFailure(FailureKind::kUnavailable, std::move(headers).error().message);
  OutboundRequest req;
  req.url = provider_endpoint_url(engine.openai_compatible(), engine.base_url);
  req.headers = std::move(*headers);
  if (written != nullptr)
    req.shared_body = std::move(written);
  else
    req.body = dump_json(body);
  req.total_timeout = limit;
  auto fetched = co_await io.transport->fetch(std::move(req));
  if (auto* terr = std::get_if<TransportError>(&fetched)) co_return classify_transport_failure(*terr, engine.base_url);
  auto& resp = std::get<InboundResponse>(fetched);
  std::string text = lossy_utf8(resp.body);
  if (resp.status < 200 || resp.status > 299)
    co_return dialect.status_failure(engine, resp.status, text, resp.header("retry-after"));

  OrderedJson reply = parse_ordered_json_or_discarded(text);
  if (reply.is_discarded())
    co_return ProviderFailure(FailureKind::kBadReply, fmt::format("Bad API response: {}", json_parse_message(text)),
                              resp.status);
  if (auto err = reply_error_text(reply)) {
    ProviderFailure failure = dialect.reply_failure(engine, *err);
    failure.status = resp.status;
    co_return failure;
  }
  if (!engine.openai_compatible()) co_return reply;
  auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  bool has_choice = reply.is_object() && choices != reply.end() && choices->is_array() && !choices->empty() &&
                    (*choices)[0].is_object() && (*choices)[0].contains("message");
  if (!has_choice) {
    append_app_log(redact_secrets(fmt::format("chat response without choices from {}: fields=[{}]", engine.label,
                                              reply_field_names(&reply).value_or(""))));
    co_return ProviderFailure(
        FailureKind::kBadReply,
        fmt::format("{} returned no chat completion. Try again or choose another model.", engine.label), resp.status);
  }
  co_return reply;
}

// A provider's failure text may quote what it was sent; none of it leaves unredacted.
Task<ProviderResult<OrderedJson>> send_once(ProviderIo& io, std::chrono::milliseconds limit,
                                            const ResolvedEngine& engine, std::string key, const OrderedJson& body,
                                            std::shared_ptr<const std::string> text,
                                            std::optional<std::string> session) {
  const std::string sent_key = key;
  auto sent =
      co_await send_once_unredacted(io, limit, engine, std::move(key), body, std::move(text), std::move(session));
  if (!sent) {
    ProviderFailure failure = std::move(sent).error();
    failure.message = redact_provider_text(failure.message, sent_key);
    co_return failure;
  }
  co_return sent;
}

}  // namespace

Task<ProviderResult<OrderedJson>> send_chat_request(ProviderIo& io, std::chrono::milliseconds limit,
                                                    const ResolvedEngine& engine, std::string key, OrderedJson body,
                                                    std::optional<std::string> session) {
  co_return co_await send_once(io, limit, engine, std::move(key), body, nullptr, std::move(session));
}

void fill_shared_messages(WrittenBody& body) {
  if (body.tools && body.json.is_object())
    if (auto tools = body.json.find("tools"); tools != body.json.end() && tools->is_null()) *tools = body.tools->json;
  body.tools.reset();
  auto list = body.json.is_object() ? body.json.find("messages") : body.json.end();
  if (list == body.json.end() || !list->is_array() || list->size() != body.shared_messages.size()) return;
  for (std::size_t i = 0; i < body.shared_messages.size(); ++i)
    if (body.shared_messages[i] != nullptr) (*list)[i] = *body.shared_messages[i];
  body.shared_messages.clear();
}

namespace {

Task<ProviderResult<OrderedJson>> send_retrying(ProviderIo& io, std::chrono::milliseconds limit,
                                                const ResolvedEngine& engine, std::string key, const OrderedJson& body,
                                                std::shared_ptr<const std::string> text,
                                                std::optional<std::string> session) {
  unsigned generation = 0, busy = 0;
  for (;;) {
    auto r = co_await send_once(io, limit, engine, key, body, text, session);
    if (r.ok()) co_return r;
    const ProviderFailure& failure = r.error();
    if (generation < kMaxGenerationRetries && failure.transient) {
      log_line("chat retrying provider generation failure from {}", engine.label);
      co_await io_sleep(io, std::chrono::milliseconds(700) * (generation + 1));
      ++generation;
      continue;
    }
    if (auto wait = busy_retry_delay(failure, busy, io_jitter_nanos(io))) {
      ++busy;
      append_app_log(redact_secrets(fmt::format("chat {} is busy (attempt {}/{}); waiting {}s: {}", engine.label, busy,
                                                kMaxBusyRetries,
                                                std::chrono::duration_cast<std::chrono::seconds>(*wait).count(),
                                                failure.message)));
      co_await io_sleep(io, *wait);
      continue;
    }
    co_return r;
  }
}

}  // namespace

Task<ProviderResult<OrderedJson>> send_with_retry(ProviderIo& io, std::chrono::milliseconds limit,
                                                  const ResolvedEngine& engine, std::string key, OrderedJson body,
                                                  std::optional<std::string> session) {
  co_return co_await send_retrying(io, limit, engine, std::move(key), body, nullptr, std::move(session));
}

Task<ProviderResult<OrderedJson>> send_with_retry(ProviderIo& io, std::chrono::milliseconds limit,
                                                  const ResolvedEngine& engine, std::string key, WrittenBody body,
                                                  std::optional<std::string> session) {
  if (is_account_provider_key(engine.key_name) || is_opencode_zen(engine)) fill_shared_messages(body);
  // Every attempt sends the one text: moved here, then shared with each transfer.
  auto text = std::make_shared<const std::string>(std::move(body.text));
  auto result =
      co_await send_retrying(io, limit, engine, std::move(key), body.json, std::move(text), std::move(session));
  // A long thread's body holds a stand-in for every message.
  clear_lists(body.json);
  co_return result;
}

std::string write_body_text(const OrderedJson& body, const std::vector<const std::string*>& message_texts,
                            const std::string* tools_text, std::size_t size_hint) {
  if (!body.is_object()) return dump_json(body);
  auto list = body.find("messages");
  // Messages that do not line up with their texts are written as they are.
  if (list != body.end() && (!list->is_array() || list->size() != message_texts.size())) list = body.end();
  // The compact form: {"key":value,...} with no spaces, keys in their order. The kept texts
  // are most of a long thread's body: room for the whole text is made once. It is rounded up
  // so that a thread growing by a message a turn asks for the same size turn after turn,
  // which the allocator then gives again from its heap instead of mapping fresh pages.
  std::size_t kept = 0;
  for (const std::string* text : message_texts)
    if (text != nullptr) kept += text->size() + 1;
  constexpr std::size_t kRoom = 64 * 1024;
  const std::size_t room = std::max(size_hint, kept + 4096);
  std::string out;
  out.reserve((room + kRoom - 1) / kRoom * kRoom);
  out += '{';
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it != body.begin()) out += ',';
    append_compact_json(out, OrderedJson(it.key()), false);
    out += ':';
    if (tools_text != nullptr && it.value().is_null() && it.key() == "tools") {
      out += *tools_text;
      continue;
    }
    if (it != list) {
      append_compact_json(out, it.value(), false);
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < message_texts.size(); ++i) {
      if (i > 0) out += ',';
      if (message_texts[i] != nullptr)
        out += *message_texts[i];
      else
        append_compact_json(out, (*list)[i], false);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace qv::providers
