#pragma once
// One completion that two sides race to give: the work's end and a cancellation, say.

#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "app/async/task.h"
#include "app/core/mutex.h"

namespace qv::detail {

template <class Signature>
struct OnceCompletion;

// Whichever side comes first takes the handler and posts it to the waiting coroutine's
// executor; the other then finds nothing to do.
template <class... Args>
struct OnceCompletion<void(Args...)> {
  using Handler = asio::any_completion_handler<void(Args...)>;

  OnceCompletion() = default;
  OnceCompletion(asio::any_io_executor e, Handler h) : executor(std::move(e)), handler(std::move(h)) {}

  qv::Mutex mu;
  asio::any_io_executor executor GUARDED_BY(mu);  // the waiting coroutine's; given up on completion
  std::optional<Handler> handler GUARDED_BY(mu);  // empty once completed

  void complete(Args... args) {
    std::optional<Handler> taken;
    asio::any_io_executor target;
    {
      qv::MutexLock lock(mu);
      if (!handler) return;
      taken.emplace(std::move(*handler));
      handler.reset();
      // A completed one may stay listed a while; it must not keep the executor (and the
      // context behind it) referenced after the wait is over.
      target = std::move(executor);
    }
    asio::post(target, [h = std::move(*taken), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
  }

  bool completed() {
    qv::MutexLock lock(mu);
    return !handler;
  }
};

}  // namespace qv::detail
