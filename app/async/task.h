#pragma once
// The coroutine task type, for headers that declare coroutines without running them; the
// runtime that runs them is in app/async/runtime.h.

#include <boost/asio/awaitable.hpp>

namespace qv {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class AsyncRuntime;

}  // namespace qv
