/*
 * Lets coroutines use child pipes and await a child's exit without blocking a thread; the exit
 * status itself still comes from the child's try_wait.
 */
#include "app/platform/process_asio.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::platform {

asio::posix::stream_descriptor pipe_stream(asio::any_io_executor executor, UniqueFd fd) {
  asio::posix::stream_descriptor stream(executor);
  // The stream takes ownership of the descriptor; an empty one yields a stream that is not open.
  if (fd) stream.assign(fd.release());
  return stream;
}

Task<ExitStatus> async_wait_exit(ChildProcess& child) {
  auto executor = co_await asio::this_coro::executor;
  // A duplicate, so the stream's close never closes the child's own descriptor.
  if (int exit_fd = child.exit_fd() >= 0 ? ::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 3) : -1; exit_fd >= 0) {
    asio::posix::stream_descriptor exit_stream(executor, exit_fd);
    while (!child.try_wait()) co_await exit_stream.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    // The status is kept once reaped, so this second call returns the same one.
    co_return *child.try_wait();
  }
  // With no exit descriptor, polls every 20 ms.
  asio::steady_timer timer(executor);
  for (;;) {
    if (auto s = child.try_wait()) co_return *s;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace qv::platform
