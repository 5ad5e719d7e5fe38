/*
 * Exchanges JSON messages with the browser over two pipes, each message ended by a null byte.
 * `call` registers a waiter under a new id, writes the request and waits; the read loop hands each
 * message to `dispatch`, which wakes the waiter with that id or passes an event to the handler.
 * The waiters, the ids and the closing reason are shared under `mu_`, while `write_mu_` keeps
 * messages from mixing. Closing answers whoever still waits, and `start` must run before answers
 * can arrive.
 */
#include "app/bots/browser_devtools.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/async/race.h"
#include "app/async/runtime.h"

namespace qv::bots {

// Both streams are built on one strand, so their handlers never run at the same moment. `release`
// gives the descriptors to the streams, which close them from then on.
DevToolsPipe::DevToolsPipe(asio::any_io_executor executor, platform::UniqueFd to_browser,
                           platform::UniqueFd from_browser)
    : executor_(asio::make_strand(executor)),
      out_(executor_, to_browser.release()),
      in_(executor_, from_browser.release()) {}

DevToolsPipe::~DevToolsPipe() = default;

// The handler is stored before the loop is spawned, so no early event misses it.
// `shared_from_this` needs the pipe to be owned by a `shared_ptr` already.
void DevToolsPipe::start(EventHandler on_event) {
  on_event_ = std::move(on_event);
  asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
}

Task<void> DevToolsPipe::read_loop(std::shared_ptr<DevToolsPipe> self) {
  // `self` keeps the pipe alive until the browser's end of it closes.
  (void)self;
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    // Caps the buffer at 64 MiB; a message that does not fit ends the read with an error, and the
    // pipe closes.
    auto dynamic = asio::dynamic_buffer(buffer, 64u * 1024u * 1024u);
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::size_t n = co_await asio::async_read_until(in_, dynamic, '\0', token);
    if (ec) break;
    // `n` counts the null byte, and the buffer may already hold part of the next message. With 5
    // bytes of text, a null and 3 more bytes, `n` is 6: 5 bytes are dispatched, 6 erased and 3
    // kept.
    std::string message = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    dispatch(message);
  }
  close("The browser ended.");
}

void DevToolsPipe::dispatch(std::string_view text) {
  OrderedJson message = parse_ordered_json_or_discarded(text);
  if (!message.is_object()) return;
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    std::shared_ptr<Pending> pending;
    {
      qv::MutexLock lock(mu_);
      auto it = pending_.find(id->get<long long>());
      // No waiter is left when the call has timed out, and there never was one for a message from
      // `send`; such answers are dropped.
      if (it == pending_.end()) return;
      // Taken out under the lock, so `dispatch` and `close` cannot both answer one call.
      pending = std::move(it->second);
      pending_.erase(it);
    }
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      std::string text = error->value("message", std::string("The browser refused the request."));
      pending->answer = fail(std::move(text));
    } else {
      auto result = message.find("result");
      pending->answer = result != message.end() ? *result : OrderedJson::object();
    }
    // Comes after the answer is set, because the woken call reads it at once.
    pending->done.request();
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || !on_event_) return;
  auto params = message.find("params");
  std::string session;
  if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) session = *s;
  on_event_(*method, params != message.end() ? *params : OrderedJson::object(), session);
}

// A write left unfinished leaves part of a message in the pipe, after which the browser
// could read no later one whole: the pipe is closed.
Task<Result<void>> DevToolsPipe::write(std::string text, std::chrono::milliseconds limit) {
  text.push_back('\0');
  auto guard = co_await write_mu_.lock();
  // Asked after the wait for the write lock, since the write ahead may have closed the pipe.
  if (std::string reason = closed_reason(); !reason.empty()) co_return fail(std::move(reason));
  struct Progress {
    boost::system::error_code ec;
    std::size_t sent = 0;
  };
  auto progress = std::make_shared<Progress>();
  auto whole = [](asio::posix::stream_descriptor& out, const std::string& bytes,
                  std::shared_ptr<Progress> p) -> Task<void> {
    auto token = asio::redirect_error(asio::use_awaitable, p->ec);
    p->sent = co_await asio::async_write(out, asio::buffer(bytes), token);
  };
  // Also when the caller's step is stopped mid-write, on every way out of here.
  struct Unfinished {
    DevToolsPipe* pipe;
    const Progress* progress;
    std::size_t size;
    bool stuck = false;
    // With 4 of 10 bytes sent the pipe closes; with none sent it stays open unless `stuck` is set.
    ~Unfinished() {
      if (stuck || (progress->sent != 0 && progress->sent < size)) pipe->close(std::string(kStoppedReading));
    }
  } unfinished{this, progress.get(), text.size()};
  auto raced = co_await first_of(whole(out_, text, progress), sleep_for(limit));
  // A message that went out whole counts as sent, even if the time limit ran out at the same
  // moment.
  if (progress->sent == text.size()) co_return ok();
  if (raced.index() == 1 || progress->sent != 0) {
    unfinished.stuck = true;
    co_return fail(std::string(kStoppedReading));
  }
  // Nothing was sent and time remained, so the stream of messages is still whole and the pipe
  // stays open.
  co_return fail(fmt::format("The browser could not be reached: {}.", progress->ec.message()));
}

Task<Result<OrderedJson>> DevToolsPipe::call(std::string method, OrderedJson params, std::string session,
                                             std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  long long id = 0;
  {
    // The closed test and the registration share one lock; otherwise a close between them would
    // leave a waiter that nobody wakes until its timeout.
    qv::MutexLock lock(mu_);
    if (closed_) co_return fail(*closed_);
    id = next_id_++;
    pending_.emplace(id, pending);
  }
  OrderedJson message = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = std::move(session);
  std::string text = dump_json(message);
  // One deadline covers writing and waiting: of 10 seconds, a write that takes 3 leaves 7 for the
  // answer. The wait is never below zero.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto written = co_await write(std::move(text), timeout);
  if (!written) {
    qv::MutexLock lock(mu_);
    pending_.erase(id);
    co_return std::move(written).error();
  }
  Task<void> wait = sleep_for(std::max(deadline - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero()));
  const bool timed_out = co_await until_stopped(std::move(wait), pending->done);
  if (timed_out) {
    qv::MutexLock lock(mu_);
    pending_.erase(id);
    co_return fail("The browser did not answer in time.");
  }
  co_return std::move(*pending->answer);
}

// Uses up an id but registers no waiter, so neither a failed write nor the browser's answer is
// reported.
Task<void> DevToolsPipe::send(std::string method, OrderedJson params, std::string session,
                              std::chrono::milliseconds timeout) {
  long long id = 0;
  {
    qv::MutexLock lock(mu_);
    if (closed_) co_return;
    id = next_id_++;
  }
  OrderedJson message = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = std::move(session);
  std::string text = dump_json(message);
  co_await write(std::move(text), timeout);
}

void DevToolsPipe::close(std::string reason) {
  // The waiters are moved out and woken outside the lock. The first closing reason is the one kept
  // for later calls.
  std::map<long long, std::shared_ptr<Pending>> waiting;
  {
    qv::MutexLock lock(mu_);
    if (!closed_) closed_ = reason;
    waiting.swap(pending_);
  }
  for (auto& [id, pending] : waiting) {
    pending->answer = fail(reason);
    pending->done.request();
  }
}

bool DevToolsPipe::live() const {
  qv::MutexLock lock(mu_);
  return !closed_;
}

std::string DevToolsPipe::closed_reason() const {
  qv::MutexLock lock(mu_);
  return closed_.value_or("");
}

}  // namespace qv::bots
