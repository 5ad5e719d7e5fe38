// The streamed provider call: text deltas become chat-token events as they arrive.

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/providers/internal.h"
#include "app/ipc/events.h"

namespace qv::providers {

namespace {

constexpr std::string_view kStopped = "Conversation stopped by the user.";
constexpr std::chrono::milliseconds kFallbackLimit{90'000};

bool stopped(const StreamRequest& s) { return s.stop && s.stop->requested(); }

// The token events of one stream: their payloads are made once, and each piece only
// replaces their text.
class Announcer {
 public:
  Announcer(ProviderIo& io, const StreamRequest& s)
      : io_(io),
        chat_tokens_(s.emit_chat_tokens),
        live_(live_assist_token_payload(s.request_id, {})),
        chat_(chat_token_payload(s.thread_key, s.request_id, {})) {}

  void operator()(std::string_view piece) {
    if (!io_.events) return;
    try {
      live_["text"].get_ref<std::string&>().assign(piece);
      io_.events->emit_to("island", "live-assist-token", live_);
      if (chat_tokens_) {
        chat_["text"].get_ref<std::string&>().assign(piece);
        io_.events->emit_all("chat-token", chat_);
      }
    } catch (...) {
      // A window that cannot take the event does not end the stream.
    }
  }

 private:
  ProviderIo& io_;
  const bool chat_tokens_;
  OrderedJson live_;
  OrderedJson chat_;
};

}  // namespace

OrderedJson chat_token_payload(std::string_view thread_key, std::string_view request_id, std::string_view text) {
  OrderedJson p = OrderedJson::object();
  p["threadKey"] = std::string(thread_key);
  p["requestId"] = std::string(request_id);
  p["text"] = std::string(text);
  return p;
}

OrderedJson live_assist_token_payload(std::string_view request_id, std::string_view text) {
  OrderedJson p = OrderedJson::object();
  p["requestId"] = std::string(request_id);
  p["text"] = std::string(text);
  return p;
}

namespace {

Task<ProviderResult<OrderedJson>> stream_reply_once(ProviderIo& io, const ResolvedEngine& engine, std::string key,
                                            OrderedJson body, std::optional<std::string> session,
                                                    StreamRequest stream) {
  const Dialect& dialect = dialect_of(engine);
  Announcer announce(io, stream);
  if (is_account_provider_key(engine.key_name) || is_opencode_zen(engine)) {
    auto r = co_await send_with_retry(io, kFallbackLimit, engine, key, std::move(body), session);
    if (!r) co_return r;
    if (stopped(stream)) co_return ProviderFailure(FailureKind::kCancelled, std::string(kStopped));
    auto ptr = OrderedJson::json_pointer("/choices/0/message/content");
    if (r->is_object() && r->contains(ptr) && r->at(ptr).is_string()) announce(r->at(ptr).get<std::string>());
    co_return r;
  }

  OrderedJson streamed = body;
  streamed["stream"] = true;
  // A round's answer counts towards the usage: chat completions say it only when asked.
  if (stream.whole_answer && dialect.chat_completions_form())
    streamed["stream_options"] = OrderedJson{{"include_usage", true}};
  unsigned busy = 0;
  for (;;) {
    auto headers = chat_request_headers(engine, key, session);
    if (!headers) co_return ProviderFailure(FailureKind::kUnavailable, std::move(headers).error().message);
    OutboundRequest req;
    req.url = dialect.endpoint_url(engine.base_url);
    req.headers = std::move(*headers);
    req.body = dump_json(streamed);
    req.total_timeout = stream.total_limit;
    req.idle_timeout = stream.total_limit;
    req.cancel = stream.stop;

    int status = 0;
    std::optional<std::string> retry_after;
    std::string error_body;
    std::string accumulated;
    std::optional<ProviderFailure> outcome;  // a failure that ended the stream
    SseBuffer buffer;
    std::unique_ptr<StreamedAnswer> whole = stream.whole_answer ? dialect.streamed_answer() : nullptr;
    auto on_event = [&](std::string_view event) {
      OrderedJson read;
      auto parsed = parse_sse_event(event, dialect, whole ? &read : nullptr);
      if (auto* e = std::get_if<SseError>(&parsed)) {
        outcome = ProviderFailure(kind_of_words(e->text), std::move(e->text));
        return false;
      }
      if (auto* d = std::get_if<SseDelta>(&parsed)) {
        accumulated += d->text;
        announce(d->text);
      }
      if (whole) whole->add(std::move(read));
      return true;
    };
    auto failure = co_await io.transport->stream(
        std::move(req),
        [&](int s, const std::vector<std::pair<std::string, std::string>>& h) {
          status = s;
          for (const auto& [k, v] : h)
            if (k == "retry-after") retry_after = v;
        },
        [&](std::string_view chunk) {
          if (status < 200 || status > 299) {
            if (error_body.size() + chunk.size() > kDefaultBodyCap) return false;
            error_body.append(chunk);
            return true;
          }
          if (stopped(stream)) {
            outcome = ProviderFailure(FailureKind::kCancelled, std::string(kStopped));
            return false;
          }
          if (!buffer.feed(chunk, on_event)) {
            outcome = ProviderFailure(FailureKind::kTooLarge, "The provider stream exceeded the response limit.");
            return false;
          }
          return !outcome;
        });
    if (outcome) co_return std::move(*outcome);
    if (failure) {
      if (failure->kind == TransportFailure::kCancelled || stopped(stream))
        co_return ProviderFailure(FailureKind::kCancelled, std::string(kStopped));
      if (status == 0) co_return classify_transport_failure(*failure, engine.base_url);
      if (status >= 200 && status <= 299) {
        ProviderFailure broke(FailureKind::kNetwork, fmt::format("Stream interrupted: {}", failure->message), status);
        if (failure->kind == TransportFailure::kTimeout) broke.kind = FailureKind::kTimeout;
        co_return broke;
      }
    }

    if (status < 200 || status > 299) {
      std::string text = lossy_utf8(error_body);
      ProviderFailure err = dialect.status_failure(engine, status, text, retry_after);
      if (auto wait = busy_retry_delay(err, busy, io_jitter_nanos(io)); wait && !stopped(stream)) {
        ++busy;
        append_app_log(redact_secrets(fmt::format("chat {} is busy (attempt {}/{}); waiting {}s: {}", engine.label, busy,
                                                  kMaxBusyRetries,
                                                  std::chrono::duration_cast<std::chrono::seconds>(*wait).count(),
                                                  err.message)));
        co_await io_sleep(io, *wait);
        continue;
      }
      // Some gateways take no streamed request; the whole answer still comes.
      const std::string lowered = to_lower(status_failure_message(text));
      if ((status == 400 || status == 422) && lowered.find("stream") != std::string::npos) {
        auto r = co_await send_with_retry(io, kFallbackLimit, engine, key, std::move(body), session);
        if (!r) co_return r;
        std::string t = dialect.whole_reply_text(*r);
        if (!t.empty()) announce(t);
        co_return r;
      }
      co_return err;
    }

    buffer.finish(on_event);
    if (outcome) co_return std::move(*outcome);
    if (whole && !whole->empty()) co_return whole->finish();
    if (!trim(accumulated).empty()) {
      co_return dialect.streamed_reply(std::move(accumulated));
    }
    auto r = co_await send_with_retry(io, kFallbackLimit, engine, key, std::move(body), session);
    if (!r) co_return r;
    std::string t = dialect.whole_reply_text(*r);
    if (t.empty()) co_return ProviderFailure(FailureKind::kBadReply, "The selected model returned no response text.");
    announce(t);
    co_return r;
  }
}

}  // namespace

Task<ProviderResult<OrderedJson>> stream_provider_reply(ProviderIo& io, const ResolvedEngine& engine,
                                                        std::string key, OrderedJson body,
                                                        std::optional<std::string> session, StreamRequest stream) {
  // A provider's failure text may quote what it was sent; none of it leaves unredacted.
  const std::string sent_key = key;
  auto streamed = co_await stream_reply_once(io, engine, std::move(key), std::move(body), std::move(session),
                                             std::move(stream));
  if (!streamed) {
    ProviderFailure failure = std::move(streamed).error();
    failure.message = redact_provider_text(failure.message, sent_key);
    co_return failure;
  }
  co_return streamed;
}

Task<ProviderResult<OrderedJson>> stream_provider_reply(ProviderIo& io, const ResolvedEngine& engine,
                                                        std::string key, WrittenBody body,
                                                        std::optional<std::string> session, StreamRequest stream) {
  fill_shared_messages(body);
  co_return co_await stream_provider_reply(io, engine, std::move(key), std::move(body.json), std::move(session),
                                           std::move(stream));
}

}  // namespace qv::providers
