/*
 * Serves webhook requests with coroutines on one io thread: `start` binds a loopback port and
 * launches the thread, and `accept_loop` gives each connection it admits a `watchdog` and a
 * `serve` coroutine. `serve` reads the request, lets `answer` match the token and queue the event,
 * then writes the reply and drains the socket. The two coroutines share a `Connection`: `serve`
 * moves its deadline and cancels the timer, and `watchdog` wakes, checks the deadline again and
 * steps in once it has passed. That state needs no lock because only the io thread touches it.
 */
#include "app/routines/webhook.h"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/async/sockets.h"
#include "app/async/task.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/routines/poll.h"
#include "app/routines/store.h"

namespace qv::routines {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completions come back as a tuple that starts with the error code, so a failed or cancelled
// operation is handled in line instead of being thrown through the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBadRequest = "Bad request\n";

// A default `Reply` is the plain 400 answer, which `read_request` returns when a read fails or
// runs late.
struct Reply {
  int status = 400;
  std::string body = std::string(kBadRequest);
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 202: return "Accepted";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Bad Request";
  }
}

std::string write_reply(const Reply& r) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      r.status, reason_phrase(r.status), r.body.size(), r.body);
}

// An unsigned decimal with at most one leading "+".
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" is empty by now and is refused like an empty value.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so `v` cannot wrap. After 1844674407370955161 a final 5
    // gives exactly UINT64_MAX and is accepted, while a final 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct Head {
  std::string method;
  std::string path;
  bool origin = false;
  std::uint64_t content_length = 0;
};

// The request head, or the status of its fault.
std::variant<Head, int> read_head(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  Head head;
  std::size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 2;
    // "POST /quon/abc?x=1 HTTP/1.1" gives the method "POST" and the path "/quon/abc?x=1". Without
    // a space the whole line becomes the method and the path stays empty.
    if (first) {
      first = false;
      const auto space = line.find(' ');
      head.method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        head.path = std::string(rest.substr(0, rest.find(' ')));
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = to_lower(trim(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      auto n = parse_length(value);
      if (!n) return 400;
      head.content_length = *n;
    } else if (name == "origin") {
      // The header's presence alone counts; its value is not looked at.
      head.origin = true;
    } else if (name == "transfer-encoding") {
      // The body is measured by Content-Length only, so a request that frames its body another way
      // is refused.
      return 411;
    }
  }
  return head;
}

// Equal-length tokens are compared over every byte.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The thread in `start` holds a shared pointer to this state, so it lasts until `run` returns.
// `services` refers to the listener's own member, which stays valid because the destructor joins
// the thread before the members are destroyed.
struct WebhookListener::Impl : std::enable_shared_from_this<WebhookListener::Impl> {
  explicit Impl(const WebhookServices& s) : services(s), acceptor(io) {}

  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline;
    // Fixed when the connection is accepted; `arm_read` never moves the deadline past it.
    Clock::time_point total_end;
    bool done = false;
    bool timed_out = false;
  };

  const WebhookServices& services;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::size_t active = 0;  // touched on the io thread only

  std::int64_t now_ms() const {
    return static_cast<std::int64_t>(services.time->unix_ms());
  }
  void log(std::string_view line) const {
    services.log->line(line);
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // A closed or cancelled acceptor ends the loop; other accept errors only skip that attempt.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      if (active >= services.max_connections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // The slot is given back on the last line of `serve`, so an early return added there would
      // hold it for good.
      ++active;
      send_without_delay(socket);
      auto c = std::make_shared<Connection>(std::move(socket));
      c->total_end = Clock::now() + services.request_deadline;
      c->deadline = std::min(Clock::now() + services.read_timeout, c->total_end);
      asio::co_spawn(io, watchdog(c), asio::detached);
      asio::co_spawn(io, serve(c), asio::detached);
    }
  }

  // Cancels the connection's operation when its read or the whole request is late, and closes
  // it when even the answer cannot be written in time.
  Task<void> watchdog(std::shared_ptr<Connection> c) {
    while (!c->done) {
      c->timer.expires_at(c->deadline);
      (void)co_await c->timer.async_wait(kTuple);
      if (c->done) co_return;
      // A wait also ends when `serve` cancels the timer after moving the deadline; the loop then
      // waits again for the new one.
      if (Clock::now() < c->deadline) continue;
      boost::system::error_code ignored;
      if (c->timed_out) {
        c->socket.close(ignored);
        co_return;
      }
      // The first missed deadline cancels only the pending operation and leaves the socket open,
      // so `serve` can still send an answer. The second, two seconds later unless moved, closes
      // it.
      c->timed_out = true;
      c->socket.cancel(ignored);
      c->deadline = Clock::now() + std::chrono::seconds(2);
    }
  }

  // Gives the next read its own time-out within the request's total. With limits of 5 and 15
  // seconds, a read begun at second 4 may last until 9, and one begun at 12 until 15, not 17.
  void arm_read(Connection& c) {
    const auto next = Clock::now() + services.read_timeout;
    const auto at = std::min(next, c.total_end);
    if (at > c.deadline) c.deadline = at;
    c.timer.cancel();
  }

  Task<Reply> read_request(std::shared_ptr<Connection> c) {
    std::string received;
    std::array<char, 4'096> chunk{};
    std::size_t head_end = std::string::npos;
    for (;;) {
      head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      // The size is tested after the search, so a head that ends in the latest chunk is still
      // accepted. At most 16,384 + 4,096 bytes are held before the refusal.
      if (received.size() > kWebhookHeadMax) co_return Reply{431, std::string(kBadRequest)};
      arm_read(*c);
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), kTuple);
      if (ec || c->timed_out) co_return Reply{};
      received.append(chunk.data(), n);
    }
    auto parsed = read_head(std::string_view(received).substr(0, head_end));
    if (std::holds_alternative<int>(parsed)) co_return Reply{std::get<int>(parsed), std::string(kBadRequest)};
    const Head head = std::get<Head>(parsed);
    // Refused before more of the body is read: a length of 65,536 passes, 65,537 does not.
    if (head.content_length > kWebhookBodyMax) co_return Reply{413, std::string(kBadRequest)};
    std::string body = received.substr(head_end + 4);
    while (body.size() < head.content_length) {
      arm_read(*c);
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), kTuple);
      // A client that stops sending early has its body taken as far as it came; the same end
      // inside the head gives a 400.
      if (ec == asio::error::eof && !c->timed_out) break;
      if (ec || c->timed_out) co_return Reply{};
      body.append(chunk.data(), n);
    }
    // Without a Content-Length the length is 0, so whatever followed the head is dropped and the
    // event carries "(empty request)".
    if (body.size() > head.content_length) body.resize(head.content_length);
    co_return answer(head, body);
  }

  // Runs on the io thread and blocks it during the database work, so the other connections wait
  // meanwhile.
  Reply answer(const Head& head, const std::string& body) {
    if (head.origin) return Reply{403, "Browsers cannot start routines\n"};
    if (head.method != "POST") return Reply{405, "Use POST\n"};
    if (head.path.size() < 6 || !head.path.starts_with("/quon/")) return Reply{404, "Not found\n"};
    std::string_view token = std::string_view(head.path).substr(6);
    // A query or fragment is not part of the token: "/quon/abc?x=1" looks for "abc".
    token = token.substr(0, token.find_first_of("?#"));
    auto db = services.store->open();
    if (!db) return Reply{503, "Unavailable\n"};
    std::optional<std::pair<std::string, bool>> match;
    if (auto st = db->prepare(
            "SELECT t.routine_id, t.token, r.enabled FROM routine_triggers t JOIN companion_routines r ON "
            "r.id=t.routine_id WHERE t.kind='webhook'")) {
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        const std::string stored = st->text(1);
        // An empty stored token matches nothing, not even the bare path "/quon/". The first match
        // is kept.
        if (!match && !stored.empty() && same_token(stored, token)) match.emplace(st->text(0), st->int64(2) != 0);
      }
    }
    if (!match) return Reply{404, "Not found\n"};
    if (!match->second) return Reply{403, "This routine is paused\n"};
    std::string payload = lossy_utf8(body);
    if (trim(payload).empty()) payload = "(empty request)";
    const std::int64_t now = now_ms();
    if (!enqueue_routine_event(*db, match->first, payload, "webhook", 0, now, now))
      return Reply{503, "Could not queue\n"};
    log(fmt::format("ui  routine webhook queued {}", match->first));
    // Requested only after the event is stored, so the pass can find it.
    if (services.passes != nullptr) services.passes->request();
    return Reply{202, "Queued\n"};
  }

  Task<void> serve(std::shared_ptr<Connection> c) {
    const Reply reply = co_await read_request(c);
    const std::string bytes = write_reply(reply);
    // The answer gets a short grace of its own, also after a late read.
    c->deadline = std::max(c->deadline, Clock::now() + std::chrono::seconds(2));
    // With this set, the next missed deadline closes the socket at once instead of first
    // cancelling the operation.
    c->timed_out = true;
    c->timer.cancel();
    (void)co_await asio::async_write(c->socket, asio::buffer(bytes), kTuple);
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    // What the client still sends is read and dropped until it closes (within the grace), so
    // the close never resets the connection before the client has read the answer.
    std::array<char, 4'096> sink{};
    for (std::size_t drained = 0; drained < kWebhookBodyMax;) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
      drained += n;
    }
    c->socket.close(ignored);
    // Set before the cancel, so the woken watchdog ends instead of waiting again.
    c->done = true;
    c->timer.cancel();
    --active;
  }
};

WebhookListener::WebhookListener(WebhookServices services) : services_(std::move(services)) {}

WebhookListener::~WebhookListener() {
  std::shared_ptr<Impl> impl;
  {
    qv::MutexLock lock(mu_);
    impl = impl_;
  }
  // Makes `run` return without waiting for open connections, so the join does not last as long as
  // a slow client.
  if (impl) impl->io.stop();
  if (thread_.joinable()) thread_.join();
}

void WebhookListener::start() {
  // Lets one caller through; only a failure of both binds below clears the flag again.
  if (started_.exchange(true)) return;
  auto impl = std::make_shared<Impl>(services_);
  auto bind = [&](std::uint16_t port) -> boost::system::error_code {
    boost::system::error_code ec;
    tcp::acceptor& a = impl->acceptor;
    // A failed first attempt may leave the acceptor open, so it is closed before the next port is
    // tried.
    if (a.is_open()) a.close(ec);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    return open_listener(a, at);
  };
  if (bind(services_.preferred_port)) {
    if (auto ec = bind(0)) {
      started_.store(false);
      impl->log(fmt::format("ui  routine webhook listener: {}", ec.message()));
      return;
    }
  }
  boost::system::error_code ec;
  const auto local = impl->acceptor.local_endpoint(ec);
  if (!ec) {
    // Both ports are set before the event goes out, so a window that reloads on it gets addresses
    // with the bound port.
    port_.store(local.port());
    services_.store->set_webhook_port(local.port());
  }
  if (services_.events != nullptr)
    services_.events->emit_all("routine-changed", OrderedJson{{"companionId", ""}});
  {
    qv::MutexLock lock(mu_);
    impl_ = impl;
  }
  // Queued before the thread starts, because `run` returns at once when it has no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  thread_ = std::thread([impl] { impl->io.run(); });
}

}  // namespace qv::routines
