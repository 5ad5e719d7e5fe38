// The streamable HTTP transport: each message is one POST; the answer comes back as JSON or
// as a stream of server-sent events. The session id the server assigns and the negotiated
// protocol version go on every later request, and the session is DELETEd when it ends.
// Redirects are followed only within the server's own origin, since the configured headers
// (the credential among them) go on every request. Every request speaks HTTP/1.1 only.

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "app/core/json_faults.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"
#include "app/mcp/client.h"
#include "app/mcp/transport.h"

namespace qv::mcp::detail {
namespace {

// Counts the redirect answers of one send, and the tenth is an error, so a message is posted at
// most ten times.
constexpr int kMaxRedirects = 10;
// Limits both what is kept of an error body and what is quoted from it.
constexpr std::size_t kMaxErrorBody = 2000;
// 67,108,864 bytes, for an answer sent as plain JSON; event streams are limited per event instead.
constexpr std::size_t kMaxJsonAnswer = 64u * 1024 * 1024;

bool same_origin(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && to_lower(a.host) == to_lower(b.host) && a.port_or_default() == b.port_or_default();
}

// MCP servers are spoken to in HTTP/1.1 alone; the proxy is the environment's, as for every
// other request here.
void pin_connection(http::HttpRequest& request) { request.http1_only = true; }

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Used in an error sentence, so it carries scheme, host and port but no path, query or user part
// of the redirect target.
std::string origin_of(const http::Url& u) { return fmt::format("{}://{}:{}", u.scheme, u.host, u.port_or_default()); }

// Only a message with both a method and an integer id expects an answer. Notifications and our own
// replies to the server give nullopt, and send() then accepts a success status without an answer.
std::optional<long long> request_id(const OrderedJson& message) {
  if (message.contains("method") && message.contains("id") && message["id"].is_number_integer())
    return message["id"].get<long long>();
  return std::nullopt;
}

class HttpTransport : public Transport {
 public:
  // Held through a shared pointer by the transport and by each running send, so a send in flight
  // can finish after the transport is destroyed. `mu` guards the two strings that change during
  // the session.
  struct State {
    std::shared_ptr<http::HttpClient> client;
    std::string url;
    std::vector<http::HttpHeader> headers;
    qv::Mutex mu;
    std::string session_id GUARDED_BY(mu);
    std::string version GUARDED_BY(mu);
    std::shared_ptr<Inbox> inbox;
    std::atomic<bool> closed{false};
  };

  HttpTransport(asio::any_io_executor executor, std::shared_ptr<State> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}
  ~HttpTransport() override { close(); }

  // Has to run before the first send; with no inbox set, incoming messages are dropped.
  void start(std::shared_ptr<Inbox> inbox) override { state_->inbox = std::move(inbox); }

  void set_protocol_version(std::string version) override {
    // Requests built before this point go out without the version header, as the version is not
    // yet agreed.
    qv::MutexLock lock(state_->mu);
    state_->version = std::move(version);
  }

  Task<Result<void>> send(OrderedJson message) override {
    // The coroutine keeps its own reference, because `this` may be gone by the time an await
    // resumes.
    auto state = state_;
    if (state->closed) co_return Error("the MCP session has ended");
    auto id = request_id(message);
    std::string body = message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    std::string url = state->url;
    for (int hop = 0;; ++hop) {
      // Each hop gets a fresh reading, so the mode and text of a redirect answer do not leak into
      // the next one. The request's callbacks share it and keep it alive.
      auto reading = std::make_shared<Reading>(state, id);
      auto request = make_request(*state, url, body, reading);
      auto result = co_await state->client->send(std::move(request));
      // A JSON body is parsed only here, once it is complete, so this must come before `answered`
      // is looked at.
      reading->finish();
      // Tested before the transfer's own result: the body callback stops the stream once the
      // answer is in, and that early stop must not count as a failure.
      if (reading->answered) co_return Result<void>{};
      if (!reading->error.empty()) co_return Error(reading->error);
      if (!result) co_return Error(result.error().message);
      int status = result->status;
      if (is_redirect(status)) {
        auto location = result->header("location");
        auto from = http::parse_web_url(url);
        // A relative Location is resolved against the address of this hop, not the configured one.
        auto to = from && location ? http::resolve_web_url(*from, *location) : std::nullopt;
        if (!to) co_return Error(fmt::format("HTTP status {} without a usable Location", status));
        if (!same_origin(*from, *to))
          co_return Error(fmt::format(
              "the server redirected to {}, another origin; only same-origin redirects are followed", origin_of(*to)));
        if (hop + 1 >= kMaxRedirects) co_return Error("too many redirects");
        // Changes the local copy only. The next message starts again from the configured address.
        url = to->text;
        continue;
      }
      if (status < 200 || status >= 300) {
        std::string text = trim(cut_bytes(reading->error_body, kMaxErrorBody));
        co_return Error(text.empty() ? fmt::format("HTTP status {}", status)
                                     : fmt::format("HTTP status {}: {}", status, text));
      }
      // A success status is not enough for a request: without a message bearing its id, the caller
      // would wait for an answer that is not coming.
      if (id) co_return Error("the server sent no answer to the request");
      co_return Result<void>{};
    }
  }

  void close() override {
    // The exchange lets one caller through, so cancelling and then destroying the session sends a
    // single DELETE.
    if (state_->closed.exchange(true)) return;
    std::string session, version;
    {
      qv::MutexLock lock(state_->mu);
      session = state_->session_id;
      version = state_->version;
    }
    // Without an id the server has assigned no session, and there is nothing to delete.
    if (session.empty()) return;
    // Best effort: the server may drop its session state now; nobody waits for the answer.
    http::HttpRequest del;
    del.method = "DELETE";
    del.url = state_->url;
    del.headers = state_->headers;
    del.headers.push_back({"Mcp-Session-Id", session});
    if (!version.empty()) del.headers.push_back({"MCP-Protocol-Version", version});
    del.total_timeout = std::chrono::seconds(5);
    pin_connection(del);
    auto client = state_->client;
    // The coroutine owns the client and the request, so it can outlive this object. The
    // five-second limit keeps it from lingering.
    asio::co_spawn(
        executor_,
        [client, del = std::move(del)]() mutable -> Task<void> { (void)co_await client->send(std::move(del)); },
        asio::detached);
  }

 private:
  // One POST's body as it streams: JSON or server-sent events, each message to the inbox.
  struct Reading {
    Reading(std::shared_ptr<State> s, std::optional<long long> i) : state(std::move(s)), id(i) {}
    std::shared_ptr<State> state;
    std::optional<long long> id;
    // Starts as json and stays so for any success status whose content type is not an event
    // stream.
    enum class Mode { json, events, error_body, ignored } mode = Mode::json;
    SseReader events{kMaxSseEventBytes};
    std::string json;
    bool answered = false;  // the answer to our request arrived
    std::string error;      // the stream broke a rule
    std::string error_body;

    // False once our answer is in: the rest of the stream is not needed.
    bool take(std::string_view text) {
      auto parsed = parse_ordered_json(text, "MCP server's message");
      if (!parsed) {
        // Too deep to read whole: its envelope still tells whether it answers our request.
        auto envelope = top_level_scalars(text);
        // Text without a readable envelope is skipped and the stream goes on, since the answer may
        // still follow.
        if (!envelope) return true;
        const bool ours = id && !envelope->contains("method") && envelope->contains("id") && (*envelope)["id"] == *id;
        if (state->inbox) state->inbox->unreadable(*envelope, std::move(parsed).error().message);
        if (ours) answered = true;
        return !answered;
      }
      OrderedJson message = std::move(*parsed);
      std::vector<OrderedJson> messages;
      // A batch is split up and handed over message by message, including those that come after
      // our answer.
      if (message.is_array()) messages.assign(message.begin(), message.end());
      else messages.push_back(std::move(message));
      for (auto& m : messages) {
        // Worked out before deliver(), which takes the message by move. A request from the server
        // may carry the same number as ours, so anything with a method is not our answer.
        bool ours = id && m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == *id;
        if (state->inbox) state->inbox->deliver(std::move(m));
        if (ours) answered = true;
      }
      return !answered;
    }
    bool head(const http::HttpResponseHead& h) {
      // Taken from any response that carries the header, whatever its status, and used from the
      // next request on.
      if (auto sid = h.header("mcp-session-id"); sid && !sid->empty()) {
        qv::MutexLock lock(state->mu);
        state->session_id = *sid;
      }
      auto type = to_lower(h.header("content-type").value_or(""));
      if (is_redirect(h.status)) mode = Mode::ignored;
      else if (h.status < 200 || h.status >= 300) mode = Mode::error_body;
      else if (type.starts_with("text/event-stream")) mode = Mode::events;
      return true;
    }
    bool body(std::string_view piece) {
      switch (mode) {
        case Mode::events:
          if (!events.feed(piece, [this](std::string_view data) { return take(data); })) {
            // A stop caused by our own answer is not an error; only a broken stream leaves a
            // message for send().
            if (!answered) error = events.error().empty() ? "the event stream stopped" : events.error();
            return false;
          }
          return true;
        case Mode::error_body:
          // The last piece may run past the limit; send() cuts the text to size.
          if (error_body.size() < kMaxErrorBody) error_body.append(piece);
          return true;
        case Mode::ignored: return true;
        case Mode::json:
          json.append(piece);
          if (json.size() > kMaxJsonAnswer) {
            error = "the answer is too large";
            return false;
          }
          return true;
      }
      return true;
    }
    void finish() {
      // Skipped after an error, so a JSON answer that grew too large is not parsed. An empty body,
      // usual for a notification, is no message at all.
      if (mode == Mode::json && !json.empty() && error.empty()) take(json);
    }
  };

  static http::HttpRequest make_request(State& state, const std::string& url, const std::string& body,
                                        const std::shared_ptr<Reading>& reading) {
    http::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.headers = state.headers;
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json, text/event-stream"});
    {
      qv::MutexLock lock(state.mu);
      if (!state.session_id.empty()) req.headers.push_back({"Mcp-Session-Id", state.session_id});
      if (!state.version.empty()) req.headers.push_back({"MCP-Protocol-Version", state.version});
    }
    pin_connection(req);
    req.connect_timeout = kHttpConnectTimeout;
    req.idle_timeout = std::chrono::milliseconds(0);
    req.total_timeout = std::chrono::milliseconds(0);
    // The client's own cap is lifted because an event stream may run long; Reading applies the
    // limits instead.
    req.max_body_bytes = std::numeric_limits<std::size_t>::max();
    req.on_head = [reading](const http::HttpResponseHead& h) { return reading->head(h); };
    req.on_body = [reading](std::string_view piece) { return reading->body(piece); };
    return req;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace

// ---- server-sent events ----

bool SseReader::line(std::string_view text, const std::function<bool(std::string_view)>& on_event) {
  // A blank line ends an event. With no data line since the last one there is nothing to deliver,
  // so repeated blank lines and comment-only blocks do nothing.
  if (text.empty()) {
    if (!has_data_) return true;
    // Each data line was stored with a newline, and the last one is not part of the data: "data:
    // a" and "data: b" give "a", a newline, "b".
    if (!data_.empty() && data_.back() == '\n') data_.pop_back();
    std::string data = std::move(data_);
    data_.clear();
    has_data_ = false;
    return on_event(data);
  }
  if (text.front() == ':') return true;
  auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // Removes one space only; further spaces belong to the value.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    // The added newline counts too: with a limit of 10 and 5 bytes held, a value of 5 is refused
    // because 5 + 5 + 1 is 11.
    if (data_.size() + value.size() + 1 > limit_) {
      error_ = fmt::format("SSE event exceeded the maximum size of {} bytes", limit_);
      return false;
    }
    data_.append(value);
    data_ += '\n';
    has_data_ = true;
  }
  return true;
}

bool SseReader::feed(std::string_view piece, const std::function<bool(std::string_view)>& on_event) {
  for (char c : piece) {
    // Remembers a CR across calls, so a CRLF split between two pieces still ends one line.
    // Otherwise the LF would read as a blank line and end the event too early.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      std::string text = std::move(pending_);
      pending_.clear();
      if (!line(text, on_event)) return false;
      continue;
    }
    // Bounds a line that never ends. The 16 spare bytes leave room for a prefix such as "data: ",
    // so a value near the limit still reaches the exact check in line().
    if (pending_.size() > limit_ + 16) {
      error_ = fmt::format("SSE event exceeded the maximum size of {} bytes", limit_);
      return false;
    }
    pending_ += c;
  }
  return true;
}

Result<std::unique_ptr<Transport>> open_http_transport(asio::any_io_executor executor, const std::string& url,
                                                       const std::map<std::string, std::string>& headers,
                                                       const http::HttpTestSeam& test) {
  auto state = std::make_shared<HttpTransport::State>();
  try {
    http::HttpClientOptions options;
    options.test = test;
    state->client = std::make_shared<http::HttpClient>(executor, std::move(options));
  } catch (...) {
    return Error("Could not initialize MCP HTTP transport.");
  }
  state->url = url;
  // Copied once here, then sent with every POST and with the final DELETE.
  for (const auto& [name, value] : headers) state->headers.push_back({name, value});
  return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(std::move(executor), std::move(state)));
}

}  // namespace qv::mcp::detail
