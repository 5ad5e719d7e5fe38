#pragma once
// A streamed HTTP answer handed to the coroutine that reads it: the request runs on its own
// branch and puts the body's bytes into the feed as they come, while the reader takes them
// out and does its slower work (a companion turn) between takes, so it never has to answer
// inside the HTTP client's callback.
//
//   auto feed = BodyFeed::make(co_await asio::this_coro::executor);
//   auto raced = co_await first_of(BodyFeed::run(feed, std::move(request)), read(feed));
//
// The body is taken chunk by chunk, as it arrived, so a reader's own limit on a line applies
// to one chunk added to what is left of its last line, however much came meanwhile. What came
// and was not taken yet is bounded by `kFeedBacklogBytes`.
//
// Thread safety: the client's callbacks may run on any thread; the feed's lock guards what
// they leave, and the bell wakes the reader.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/async/task.h"
#include "app/core/mutex.h"
#include "app/http/http.h"

namespace qv::channels {

// What a reader busy with a turn may leave untaken before the body is stopped.
inline constexpr std::size_t kFeedBacklogBytes = 64u * 1024 * 1024;

class BodyFeed {
 public:
  static std::shared_ptr<BodyFeed> make(const asio::any_io_executor& ex);
  explicit BodyFeed(const asio::any_io_executor& ex) : bell_(ex, 1) {}

  // Sends the request into the feed, then waits until the race it is in cancels it. A body
  // is stopped once more than `backlog_limit` bytes wait untaken.
  static Task<void> run(std::shared_ptr<BodyFeed> feed, http::HttpRequest request,
                        std::size_t backlog_limit = kFeedBacklogBytes);

  struct Taken {
    std::string bytes;  // the oldest chunk not taken yet, as it arrived; empty: none waits
    int status = 0;     // 0 until the head arrived
    bool oversized = false;  // the body was stopped: more than the backlog waited untaken
    std::optional<http::HttpResult> ended;  // once the request is over and every byte taken
  };
  Taken take();
  // Until something new came, or `limit` passed (false then).
  Task<bool> wait(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

 private:
  void ring();

  qv::Mutex mu_;
  std::deque<std::string> chunks_ GUARDED_BY(mu_);
  std::size_t backlog_ GUARDED_BY(mu_) = 0;
  int status_ GUARDED_BY(mu_) = 0;
  bool oversized_ GUARDED_BY(mu_) = false;
  std::optional<http::HttpResult> ended_ GUARDED_BY(mu_);
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace qv::channels
