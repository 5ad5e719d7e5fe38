/*
 * Runs the client side of an MCP session over a transport, either a child process or HTTP. Each
 * request registers a Pending under a fresh id, sends its message and sleeps on a channel; the
 * transport's readers hand incoming messages to the Impl through the Inbox interface, which finds
 * the Pending by id, stores the answer and wakes the sleeper. connect_mcp_server opens and starts
 * the transport, then races the handshake against a clock, and no session is handed out before the
 * handshake succeeds. Once a session has ended, its first end reason answers all later requests.
 */
#include "app/mcp/client.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/async/race.h"
#include "app/core/json_faults.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/http/url.h"
#include "app/mcp/transport.h"

namespace qv::mcp {

using detail::Transport;

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One request's meeting point between the coroutine that waits and the reader that answers. The
// channel holds one signal, so an answer arriving before the wait begins is not lost. The answer
// itself travels in `answer`; the signal only says to look.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : ready(ex, 1) {}
  Signal ready;
  qv::Mutex mu;
  std::optional<Result<OrderedJson>> answer GUARDED_BY(mu);
};

// {"code": -32601, "message": "Method not found"} becomes "MCP error -32601: Method not found".
// Missing or wrongly typed parts fall back to 0 and an empty text, so a malformed error still
// fails the request.
std::string rpc_error_text(const OrderedJson& error) {
  long long code = 0;
  std::string message;
  if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = c->get<long long>();
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
  }
  return fmt::format("MCP error {}: {}", code, message);
}

}  // namespace

namespace detail {
// Returns false only when not even the top-level members can be read. Otherwise the message counts
// as taken, and the request it names fails at once instead of waiting for an answer that cannot be
// parsed.
bool take_server_message(std::string_view text, Inbox& inbox) {
  auto message = parse_ordered_json(text, "MCP server's message");
  if (message) {
    inbox.deliver(std::move(*message));
    return true;
  }
  // Valid JSON that the reader refused nests too deeply; its envelope still names the request.
  auto envelope = top_level_scalars(text);
  if (!envelope) return false;
  inbox.unreadable(*envelope, std::move(message).error().message);
  return true;
}
}  // namespace detail

// The session's state, shared with the transport's readers through the inbox.
struct McpClientSession::Impl : detail::Inbox, std::enable_shared_from_this<McpClientSession::Impl> {
  asio::any_io_executor executor;
  std::unique_ptr<Transport> transport;
  OrderedJson server_info = OrderedJson::object();
  std::string version;

  // Guards the id map, the id counter and the end reason together. Code here releases it before
  // settling a waiter, so this lock and a Pending's own lock are not held at the same time.
  qv::Mutex mu;
  std::map<long long, std::shared_ptr<Pending>> pending GUARDED_BY(mu);
  long long next_id GUARDED_BY(mu) = 0;
  // Unset while the session is open; once set it is never cleared or replaced.
  std::optional<std::string> end_reason GUARDED_BY(mu);

  // The method test must come first: the server numbers its own requests, so its request 3 has
  // nothing to do with request 3 of this client and must not settle it.
  void deliver(OrderedJson message) override {
    if (!message.is_object()) return;
    auto id = message.find("id");
    bool has_method = message.contains("method");
    if (has_method) {
      // A request of the server (ping, sampling, elicitation, roots) gets an answer; a
      // notification needs none.
      if (id == message.end() || id->is_null()) return;
      // The id is echoed as it came, whatever its type, since the server matches its answer by it.
      OrderedJson answer = {{"jsonrpc", "2.0"}, {"id", *id}};
      if (message["method"] == "ping") answer["result"] = OrderedJson::object();
      else answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
      answer_server(std::move(answer));
      return;
    }
    // Ids sent from here are integers, so any other id cannot belong to a waiting request.
    if (id == message.end() || !id->is_number_integer()) return;
    std::shared_ptr<Pending> waiter;
    {
      qv::MutexLock lock(mu);
      auto it = pending.find(id->get<long long>());
      // An unknown id is a late or repeated answer, or one to a request already forgotten, and is
      // dropped.
      if (it == pending.end()) return;
      waiter = it->second;
      pending.erase(it);
    }
    Result<OrderedJson> answer = OrderedJson();
    // An `error` member takes precedence over a `result`. Having neither is an error too, so the
    // caller always wakes with something.
    if (auto error = message.find("error"); error != message.end()) answer = Error(rpc_error_text(*error));
    else if (auto result = message.find("result"); result != message.end()) answer = *result;
    else answer = Error("the server's answer holds neither a result nor an error");
    settle(*waiter, std::move(answer));
  }

  // Follows deliver's path with only the envelope to go by: same method test, same lookup, but the
  // answer is the parser's reason.
  void unreadable(const Json& envelope, std::string reason) override {
    if (envelope.contains("method")) return;
    auto id = envelope.find("id");
    if (id == envelope.end() || !id->is_number_integer()) return;
    std::shared_ptr<Pending> waiter;
    {
      qv::MutexLock lock(mu);
      auto it = pending.find(id->get<long long>());
      if (it == pending.end()) return;
      waiter = it->second;
      pending.erase(it);
    }
    settle(*waiter, Error(std::move(reason)));
  }

  // Setting the reason and emptying the map under one lock leaves no gap: a request registers
  // either before this, and is settled below, or after it, and is refused in `request`. Calling it
  // again is harmless, as the first reason stays and the map is already empty.
  void closed(std::string reason) override {
    std::map<long long, std::shared_ptr<Pending>> left;
    {
      qv::MutexLock lock(mu);
      if (!end_reason) end_reason = reason;
      left.swap(pending);
    }
    for (auto& [id, waiter] : left) settle(*waiter, Error(reason));
  }

  // The first answer wins and later ones are dropped. The answer must be stored before the signal
  // goes out, or the woken coroutine could find nothing.
  static void settle(Pending& waiter, Result<OrderedJson> answer) {
    {
      qv::MutexLock lock(waiter.mu);
      if (waiter.answer) return;
      waiter.answer = std::move(answer);
    }
    waiter.ready.try_send(boost::system::error_code{});
  }

  // Deliver is no coroutine and cannot await, so the send runs as its own task. `self` keeps the
  // Impl alive until it finishes, which requires the Impl to be owned by a shared_ptr. The outcome
  // of the send is ignored.
  void answer_server(OrderedJson answer) {
    auto self = shared_from_this();
    asio::co_spawn(
        executor,
        [self, answer = std::move(answer)]() mutable -> Task<void> {
          if (self->transport) (void)co_await self->transport->send(std::move(answer));
        },
        asio::detached);
  }

  // Ids count up from 0 for each session and are not reused. A null `params` leaves the member out
  // of the message, while an empty object is sent as such.
  Task<Result<OrderedJson>> request(std::string method, OrderedJson params) {
    auto waiter = std::make_shared<Pending>(executor);
    long long id = 0;
    {
      qv::MutexLock lock(mu);
      if (end_reason) co_return Error(*end_reason);
      id = next_id++;
      // Registered before the send, because the answer may arrive while the send is still being
      // awaited and would otherwise find no waiter.
      pending.emplace(id, waiter);
    }
    OrderedJson message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    auto forget = [&] {
      qv::MutexLock lock(mu);
      pending.erase(id);
    };
    auto sent = co_await transport->send(std::move(message));
    // An answer can come in although the send reports a failure. It is then preferred: the code
    // goes on to the receive, where its signal is or soon will be. Without one, the send's error
    // is returned.
    if (!sent) {
      forget();
      qv::MutexLock lock(waiter->mu);
      if (!waiter->answer) co_return sent.error();
    }
    // as_tuple returns the error code instead of throwing, and the code is not looked at: what
    // counts is whether `answer` is set. A wake without one means the wait itself was broken off.
    co_await waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    forget();
    qv::MutexLock lock(waiter->mu);
    if (waiter->answer) co_return std::move(*waiter->answer);
    co_return Error("the request was cancelled");
  }

  Task<Result<void>> notify(std::string method) {
    OrderedJson message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
    co_return co_await transport->send(std::move(message));
  }

  // The waiters are settled first, so they get this reason and not one that closing the transport
  // might bring.
  void end(std::string reason) {
    closed(std::move(reason));
    if (transport) transport->close();
  }
};

McpClientSession::McpClientSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpClientSession::~McpClientSession() {
  if (impl_) impl_->end("the MCP session has ended");
}
const OrderedJson& McpClientSession::server_info() const { return impl_->server_info; }
std::string McpClientSession::protocol_version() const { return impl_->version; }
// The task works on the Impl through a plain pointer, so the session should be kept until the task
// is done.
Task<Result<OrderedJson>> McpClientSession::request(std::string method, OrderedJson params) {
  return impl_->request(std::move(method), std::move(params));
}

// Follows `nextCursor` from page to page, sending the first request without a cursor. Any failing
// page fails the whole listing; tools already gathered are not returned.
Task<Result<std::vector<OrderedJson>>> McpClientSession::list_tools() {
  std::vector<OrderedJson> tools;
  std::optional<std::string> cursor;
  for (;;) {
    OrderedJson params = OrderedJson::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    auto page = co_await impl_->request(std::move(method), std::move(params));
    if (!page) co_return page.error();
    // The object test must come first, since indexing an array or a text by name throws. On an
    // object without `tools`, the index adds a null member, which then fails the array test.
    if (!page->is_object() || !(*page)["tools"].is_array()) co_return Error("the tool list holds no tools array");
    for (auto& tool : (*page)["tools"]) tools.push_back(std::move(tool));
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string() || next->get<std::string>().empty()) break;
    // The same cursor twice running would fetch the same page without end.
    if (cursor && *cursor == next->get<std::string>()) co_return Error("the server repeated its page cursor");
    cursor = next->get<std::string>();
  }
  co_return tools;
}

// Only a protocol error or a lost session becomes an Error. A tool that ran and failed comes back
// as a normal result, so callers must look at its `isError` themselves.
Task<Result<OrderedJson>> McpClientSession::call_tool(std::string name, OrderedJson arguments) {
  OrderedJson params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  return impl_->request("tools/call", std::move(params));
}

// Ends the whole session, not one call: every waiting request fails with this text and later ones
// are refused, while the object stays usable for questions such as `ended`.
void McpClientSession::cancel() { impl_->end("the MCP session was cancelled"); }
bool McpClientSession::ended() const {
  qv::MutexLock lock(impl_->mu);
  return impl_->end_reason.has_value();
}
std::optional<int> McpClientSession::child_pid() const {
  return impl_->transport ? impl_->transport->pid() : std::nullopt;
}

// Versions are compared as exact text, with no ordering, so a newer date than those listed is
// refused.
bool is_supported_protocol_version(std::string_view version) {
  static constexpr std::array<std::string_view, 5> kVersions = {kProtocolVersion, "2025-11-25", "2025-06-18",
                                                                "2025-03-26", "2024-11-05"};
  return std::find(kVersions.begin(), kVersions.end(), version) != kVersions.end();
}

// Doubled braces matter: a brace list becomes a JSON object only when each element is a pair
// starting with a text. With single braces around the extension's name and `ui`, `extensions`
// would become an array.
OrderedJson mcp_client_info() {
  OrderedJson ui = {{"mimeTypes", OrderedJson::array({"text/html;profile=mcp-app"})}};
  OrderedJson capabilities = {{"extensions", {{"io.modelcontextprotocol/ui", ui}}}};
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", capabilities},
          {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
}

// Checks the given clock again after each sleep, so the clock and not the timer decides. With 120
// ms left it sleeps about 50, 50 and 20 ms. The subtraction cannot wrap, because `now` is below
// the deadline there.
Task<void> wait_until(Clock clock, std::uint64_t deadline_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::uint64_t now = clock.now_ms();
    if (now >= deadline_ms) co_return;
    // Short steps, so a clock that a test moves on is seen soon.
    timer.expires_after(std::chrono::milliseconds(std::min<std::uint64_t>(deadline_ms - now, 50)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {

// The order is the protocol's: initialize, its answer, then the initialized notification. The
// version is checked before anything else is sent and set on the transport first, so the
// notification already goes out under it.
Task<Result<OrderedJson>> handshake(std::shared_ptr<McpClientSession::Impl> impl) {
  OrderedJson params = mcp_client_info();
  std::string method = "initialize";
  auto answer = co_await impl->request(std::move(method), std::move(params));
  if (!answer) co_return answer.error();
  if (!answer->is_object()) co_return Error("the initialize answer is not an object");
  auto version = answer->find("protocolVersion");
  if (version == answer->end() || !version->is_string())
    co_return Error("the initialize answer names no protocol version");
  if (!is_supported_protocol_version(version->get<std::string>()))
    co_return Error(fmt::format("the server speaks protocol version {}, which this client does not",
                                version->get<std::string>()));
  impl->transport->set_protocol_version(version->get<std::string>());
  std::string initialized = "notifications/initialized";
  auto sent = co_await impl->notify(std::move(initialized));
  if (!sent) co_return sent.error();
  co_return std::move(*answer);
}

}  // namespace

// A non-blank command wins over a URL. `env` goes only to a command and `headers` only to a URL.
// `config` is held by reference and must live until the task has read it.
Task<Result<std::unique_ptr<McpClientSession>>> connect_mcp_server(const ServerConfig& config,
                                                                    std::map<std::string, std::string> env,
                                                                    std::map<std::string, std::string> headers,
                                                                    ConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Result<std::unique_ptr<Transport>> transport = Error("no transport");
  if (config.command && !trim(*config.command).empty()) {
    transport = detail::open_stdio_transport(executor, *config.command, config.args, config.cwd, env);
  } else {
    std::string url = trim(config.url.value_or(""));
    if (auto checked = check_mcp_headers(headers); !checked) co_return checked.error();
    auto parsed = http::parse_web_url(url);
    // Without headers, plain HTTP may go to any host; with even one, only to a loopback host,
    // because header values would cross the network unencrypted.
    if (parsed && parsed->scheme == "http" && !headers.empty() && !is_loopback_host(parsed->host))
      co_return Error(
          "MCP headers travel only over HTTPS; plain HTTP may carry them only to 127.0.0.1, localhost or [::1].");
    static const http::HttpTestSeam kNoSeam;
    transport = detail::open_http_transport(executor, url, headers, options.http_test ? *options.http_test : kNoSeam);
  }
  if (!transport) co_return transport.error();

  auto impl = std::make_shared<McpClientSession::Impl>();
  impl->executor = executor;
  impl->transport = std::move(*transport);
  // Must run before the handshake, whose answer reaches the Impl through the started transport.
  impl->transport->start(impl);
  // Made before the handshake so that each early return below destroys it, which ends the Impl and
  // closes the transport.
  auto session = std::make_unique<McpClientSession>(impl);

  std::uint64_t deadline = options.clock.now_ms() + static_cast<std::uint64_t>(kHandshakeLimit.count());
  auto shake = handshake(impl);
  auto timer = wait_until(options.clock, deadline);
  auto raced = co_await first_of(std::move(shake), std::move(timer));
  if (raced.index() == 1) co_return Error("MCP handshake timed out.");  // the session's drop kills the child
  auto& answer = std::get<0>(raced);
  if (!answer) co_return Error("MCP handshake failed: " + answer.error().message);
  // Keeps the whole initialize answer, not just its `serverInfo`. The handshake has already
  // checked that `protocolVersion` is a supported text, so the read below cannot throw.
  impl->server_info = std::move(*answer);
  impl->version = impl->server_info["protocolVersion"].get<std::string>();
  co_return session;
}

// The two layers tell outcomes apart: nullopt means the time ran out, an inner Error means the
// listing failed. A timeout leaves the session open, so ending it is up to the caller.
Task<std::optional<Result<std::vector<OrderedJson>>>> limit_tool_discovery(McpClientSession& session, Clock clock) {
  std::uint64_t deadline = clock.now_ms() + static_cast<std::uint64_t>(kDiscoveryLimit.count());
  auto listing = session.list_tools();
  auto timer = wait_until(clock, deadline);
  auto raced = co_await first_of(std::move(listing), std::move(timer));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// ---- headers ----

namespace {

// The characters HTTP allows in a header name; space, colon and all bytes above 0x7E are outside
// it.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Stops at the first bad header in the map's order; an empty map passes. Names are lowered before
// the lookup, as HTTP ignores their case: "Host" is refused like "host".
Result<void> check_mcp_headers(const std::map<std::string, std::string>& headers) {
  static constexpr std::array<std::string_view, 6> kRouting = {"host", "cookie", "connection", "content-length",
                                                               "transfer-encoding", "proxy-authorization"};
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); }))
      return Error("Invalid MCP header name: invalid HTTP header name");
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(kRouting.begin(), kRouting.end(), lower) != kRouting.end())
      return Error("MCP credentials cannot use routing or transport headers.");
    // Tab is the one control character let through. A line break would end the header early and
    // turn the rest of the value into another line. Bytes from 0x80 up pass, which works because
    // the lambda takes them as unsigned.
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }))
      return Error("Invalid MCP header value.");
  }
  return {};
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1";
}

}  // namespace qv::mcp
