/*
 * Connects and upgrades synchronously on the caller's thread, then hands the socket to one I/O
 * thread that does the reading and writing from there on. Incoming messages are parsed into a
 * shared inbox under `mu`, and callers block on `cv` until one matches their filter: an id for
 * answers, an "event" member for events. Requests draw rising ids from a shared counter, which is
 * how answers are paired with them in any order. Outgoing frames are posted to the I/O thread
 * while the caller waits for the write to end.
 */
#include "tests/support/ws_client.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  // Keeps the I/O thread alive after the server closed, so later calls fail fast instead of hanging.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  websocket::stream<tcp::socket> ws{io};
  std::thread thread;
  beast::flat_buffer buffer;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<OrderedJson> inbox;  // guarded by mu; as received, members in wire order
  bool closed = false;     // guarded by mu
  long long next_id = 0;   // guarded by mu

  // Keeps one read pending at a time: the handler queues the message and starts the next read. The
  // first error ends the chain, marks the client closed and wakes every waiter.
  void start_reading() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
        return;
      }
      auto text = beast::buffers_to_string(buffer.data());
      // The buffer must be emptied before the next read, which would otherwise append its message
      // to this one.
      buffer.consume(buffer.size());
      auto parsed = OrderedJson::parse(text, nullptr, false);
      {
        std::lock_guard lock(mu);
        // Text that is not JSON is wrapped rather than dropped. Without "id" or "event" the
        // wrapper is passed over by the answer and event filters, but `next_message` returns it.
        inbox.push_back(parsed.is_discarded() ? OrderedJson{{"unparsed", text}} : std::move(parsed));
      }
      cv.notify_all();
      start_reading();
    });
  }

  // Runs the write on the I/O thread, so it cannot overlap a read handler. Capturing by reference
  // works because the caller blocks until `done` is set; calling this from the I/O thread itself
  // would deadlock. A write error is not reported: the caller notices it by a missing answer or by
  // `closed()`.
  void write(std::string data, bool text) {
    std::promise<void> done;
    asio::post(io, [&] {
      ws.text(text);
      beast::error_code ec;
      ws.write(asio::buffer(data), ec);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Takes the first queued message that `match` accepts, waiting up to `timeout`.
  template <class Match>
  std::optional<OrderedJson> take(Match match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // One deadline covers the whole wait, so unrelated messages that wake the loop do not extend
    // it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        if (match(*it)) {
          OrderedJson out = std::move(*it);
          inbox.erase(it);
          return out;
        }
      }
      // Checked after the scan, so messages received before the connection closed can still be
      // taken.
      if (closed) return std::nullopt;
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        // A last scan catches a message queued just as the wait timed out.
        for (auto it = inbox.begin(); it != inbox.end(); ++it)
          if (match(*it)) {
            OrderedJson out = std::move(*it);
            inbox.erase(it);
            return out;
          }
        return std::nullopt;
      }
    }
  }
};

namespace {
// Opens the TCP connection and runs the upgrade; fills `status` with the HTTP status.
beast::error_code open(websocket::stream<tcp::socket>& ws, std::uint16_t port, std::string_view token,
                       const std::optional<std::string>& origin, int& status) {
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return ec;
  std::string auth = token.empty() ? std::string() : "Bearer " + std::string(token);
  // The decorator has to be set before the handshake, which is when it adds the headers to the
  // upgrade request.
  ws.set_option(websocket::stream_base::decorator([auth, origin](websocket::request_type& req) {
    if (!auth.empty()) req.set(beast::http::field::authorization, auth);
    if (origin) req.set(beast::http::field::origin, *origin);
  }));
  // A message above 200 MiB fails the read, which then marks the client closed.
  ws.read_message_max(200u * 1024 * 1024);
  websocket::response_type res;
  ws.handshake(res, fmt::format("127.0.0.1:{}", port), "/ipc", ec);
  status = res.result_int();
  return ec;
}
}  // namespace

int WsClient::handshake_status(std::uint16_t port, std::string_view token, std::optional<std::string> origin) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  // Stays 0 when the TCP connection fails, because `open` returns before the handshake.
  int status = 0;
  open(ws, port, token, origin, status);
  return status;
}

Result<std::unique_ptr<WsClient>> WsClient::connect(std::uint16_t port, std::string_view token,
                                                    std::optional<std::string> origin) {
  auto impl = std::make_unique<Impl>();
  int status = 0;
  auto ec = open(impl->ws, port, token, origin, status);
  if (ec) {
    if (status != 0 && status != 101)
      return fail(fmt::format("The WebSocket upgrade was refused with HTTP {}.", status));
    return fail(fmt::format("Could not connect the WebSocket: {}.", ec.message()));
  }
  // The first read is queued before the thread exists, so no other thread touches the socket
  // during setup. The handlers keep a raw `Impl` pointer, which stays valid when the `unique_ptr`
  // moves into the client.
  impl->start_reading();
  auto* raw = impl.get();
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  close();
  // The thread must be joined before `impl_` is freed, since its handlers use that memory.
  // Dropping the guard and stopping the context makes `run()` return.
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WsClient::close() {
  // Posted because the socket belongs to the I/O thread. Shutting it down makes the pending read
  // fail, and that sets `closed`; the flag may therefore still be false right after this returns.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    impl->ws.next_layer().close(ignored);
  });
}

bool WsClient::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

long long WsClient::send(std::string_view cmd, const Json& args) {
  long long id;
  {
    // The lock covers only the id. Holding it across `write` could deadlock, as the I/O thread may
    // need `mu` for a read handler before it gets to the write.
    std::lock_guard lock(impl_->mu);
    id = ++impl_->next_id;
  }
  impl_->write(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump(), true);
  return id;
}

namespace {
auto answer_to(long long id) {
  // Error answers carry the id too, so they match as well as successful ones.
  return [id](const OrderedJson& m) { return m.is_object() && m.contains("id") && m["id"] == OrderedJson(id); };
}
bool is_event(const OrderedJson& m) { return m.is_object() && m.contains("event"); }
std::optional<Json> unordered(std::optional<OrderedJson> m) {
  if (!m) return std::nullopt;
  return Json(*m);
}
}  // namespace

Json WsClient::answer(long long id, std::chrono::milliseconds timeout) {
  auto out = impl_->take(answer_to(id), timeout);
  return out ? Json(*out) : Json(nullptr);
}

Json WsClient::call(std::string_view cmd, const Json& args, std::chrono::milliseconds timeout) {
  return answer(send(cmd, args), timeout);
}

OrderedJson WsClient::call_ordered(std::string_view cmd, const Json& args, std::chrono::milliseconds timeout) {
  auto out = impl_->take(answer_to(send(cmd, args)), timeout);
  return out ? std::move(*out) : OrderedJson(nullptr);
}

OrderedJson WsClient::call_ordered_args(std::string_view cmd, const OrderedJson& args,
                                        std::chrono::milliseconds timeout) {
  long long id;
  {
    std::lock_guard lock(impl_->mu);
    id = ++impl_->next_id;
  }
  impl_->write(OrderedJson{{"id", id}, {"cmd", cmd}, {"args", args}}.dump(), true);
  auto out = impl_->take(answer_to(id), timeout);
  return out ? std::move(*out) : OrderedJson(nullptr);
}

Json WsClient::call_raw(std::string_view cmd, const std::map<std::string, std::string>& headers,
                        std::string_view body, std::chrono::milliseconds timeout) {
  long long id;
  {
    std::lock_guard lock(impl_->mu);
    id = ++impl_->next_id;
  }
  std::string header = Json{{"id", id}, {"cmd", cmd}, {"headers", headers}}.dump();
  std::string frame;
  auto n = static_cast<std::uint32_t>(header.size());
  // The header length goes first as four bytes, highest first: a 300-byte header gives 00 00 01
  // 2C. The body needs no length, being the rest of the frame.
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += header;
  frame += body;
  impl_->write(std::move(frame), false);
  return answer(id, timeout);
}

void WsClient::send_text(std::string text) { impl_->write(std::move(text), true); }
void WsClient::send_binary(std::string bytes) { impl_->write(std::move(bytes), false); }

std::optional<Json> WsClient::next_message(std::chrono::milliseconds timeout) {
  return unordered(impl_->take([](const OrderedJson&) { return true; }, timeout));
}

std::optional<Json> WsClient::next_event(std::chrono::milliseconds timeout) {
  return unordered(impl_->take(is_event, timeout));
}

std::optional<Json> WsClient::next_event_named(std::string_view name, std::chrono::milliseconds each) {
  // Events with other names are taken from the inbox and lost to later calls, while answers stay
  // queued. `each` limits the wait for a single event, so the whole search can last up to 400
  // times as long.
  for (int i = 0; i < 400; ++i) {
    auto event = next_event(each);
    if (!event) return std::nullopt;
    if ((*event)["event"] == name) return (*event)["payload"];
  }
  return std::nullopt;
}

std::optional<OrderedJson> WsClient::next_event_ordered(std::chrono::milliseconds timeout) {
  return impl_->take(is_event, timeout);
}

}  // namespace qv::test
