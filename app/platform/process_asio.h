#pragma once
// Boost.Asio access to a child process: its pipes as asio streams, and waiting for its
// exit without holding a thread.

#include <boost/asio/posix/stream_descriptor.hpp>

#include <boost/asio/any_io_executor.hpp>

#include "app/async/task.h"
#include "app/platform/process.h"

namespace qv::platform {

// Takes the descriptor (for example `std::move(child.stdout_pipe())`) into an asio stream
// on `executor`; an invalid descriptor gives a closed stream.
asio::posix::stream_descriptor pipe_stream(asio::any_io_executor executor, UniqueFd fd);

// Completes when the child has ended, on the caller's executor. Uses the child's exit
// descriptor, else polls every 20 ms. Cancelling the awaiting operation leaves the child running.
Task<ExitStatus> async_wait_exit(ChildProcess& child);

}  // namespace qv::platform
