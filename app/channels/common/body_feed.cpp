/*
 * Passes a streamed HTTP body from the client's callbacks to a reading coroutine through a locked
 * queue and a one-slot bell. The producer stores under the lock and then rings; the reader should
 * take until nothing is left and only then wait, because one ring may stand for several chunks.
 */
#include "app/channels/common/body_feed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/net/http_call.h"

namespace qv::channels {

std::shared_ptr<BodyFeed> BodyFeed::make(const asio::any_io_executor& ex) { return std::make_shared<BodyFeed>(ex); }

// A full bell refuses the send, which loses nothing: the ring already pending will wake the
// reader.
void BodyFeed::ring() { (void)bell_.try_send(boost::system::error_code()); }

Task<void> BodyFeed::run(std::shared_ptr<BodyFeed> feed, http::HttpRequest request, std::size_t backlog_limit) {
  request.on_head = [feed](const http::HttpResponseHead& head) {
    {
      qv::MutexLock lock(feed->mu_);
      feed->status_ = head.status;
    }
    feed->ring();
    return http_success(head.status);
  };
  request.on_body = [feed, backlog_limit](std::string_view piece) {
    bool over = false;
    {
      qv::MutexLock lock(feed->mu_);
      feed->chunks_.emplace_back(piece);
      feed->backlog_ += piece.size();
      // The chunk that crosses the limit is still queued: with a limit of 10 and 8 waiting, 3 more
      // make 11 and stop the body.
      over = feed->oversized_ = feed->backlog_ > backlog_limit;
    }
    feed->ring();
    return !over;
  };
  auto result = co_await http_call(std::move(request));
  {
    qv::MutexLock lock(feed->mu_);
    feed->ended_ = std::move(result);
  }
  feed->ring();
  // Returning here would win the race and cancel the reader before it took the last chunks, so
  // this branch sleeps on a timer that never expires.
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

BodyFeed::Taken BodyFeed::take() {
  qv::MutexLock lock(mu_);
  Taken out;
  if (!chunks_.empty()) {
    out.bytes = std::move(chunks_.front());
    chunks_.pop_front();
    backlog_ -= out.bytes.size();
  }
  out.status = status_;
  out.oversized = oversized_;
  // The end is held back until the queue is empty: with two chunks left, the second take brings
  // both its bytes and the end.
  if (chunks_.empty() && ended_) out.ended = std::move(ended_);
  return out;
}

// True may come from a ring whose bytes were already taken, so the next take can be empty.
Task<bool> BodyFeed::wait(std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) {
    (void)co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }
  auto rung = [](BodyFeed* self) -> Task<void> {
    (void)co_await self->bell_.async_receive(asio::as_tuple(asio::use_awaitable));
  };
  auto raced = co_await first_of(rung(this), sleep_for(*limit));
  co_return raced.index() == 0;
}

}  // namespace qv::channels
