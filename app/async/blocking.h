#pragma once
// Disk work from a coroutine: on the runtime's blocking pool, so the I/O threads stay free.
//
//   auto read = [&store, &id] { return load_companion(store, id, view); };
//   auto companion = co_await run_blocking_on(app.runtime, std::move(read));
//
// Name the function first and move it in (see runtime.h on g++ 12 and temporaries).

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/async/once_completion.h"
#include "app/async/runtime.h"
#include "app/core/mutex.h"

namespace qv {

// `runtime->run_blocking(fn)`; in place when there is no runtime (bare services in a test).
template <class F>
Task<std::invoke_result_t<F&>> run_blocking_on(AsyncRuntime* runtime, F fn) {
  if (runtime == nullptr) co_return fn();
  co_return co_await runtime->run_blocking(std::move(fn));
}

namespace detail {

// The wait for one abandonable work: its end or a cancellation completes it.
template <class Slot>
using AbandonableWait = OnceCompletion<void(std::exception_ptr, Slot)>;

}  // namespace detail

// Disk work that may never return: a read of a file on a mount whose server hangs. It runs on
// a thread of its own, not the blocking pool, and a cancellation of the awaiting operation (a
// stop raced against it, the runtime's shutdown) ends the wait at once with `operation_aborted`,
// leaving the work to end, or not, by itself; the program's exit is not held by it either. So
// `fn` owns everything it touches (captures by value, or what lives for the whole run). In
// place when there is no runtime (bare services in a test).
template <class F>
Task<std::invoke_result_t<F&>> run_abandonable_on(AsyncRuntime* runtime, F fn) {
  if (runtime == nullptr) co_return fn();
  using R = std::invoke_result_t<F&>;
  using Slot = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  using Wait = detail::AbandonableWait<Slot>;
  auto work = std::make_shared<F>(std::move(fn));
  auto initiate = [work](auto handler) {
    auto wait = std::make_shared<Wait>();
    auto cancel = asio::get_associated_cancellation_slot(handler);
    {
      qv::MutexLock lock(wait->mu);
      wait->executor = asio::get_associated_executor(handler);
      wait->handler.emplace(std::move(handler));
    }
    if (cancel.is_connected())
      cancel.assign([weak = std::weak_ptr<Wait>(wait)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto w = weak.lock())
          w->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), Slot{});
      });
    try {
      std::thread([work, wait] {
        std::exception_ptr ep;
        Slot slot;
        detail::run_into_slot(*work, ep, slot);
        wait->complete(ep, std::move(slot));
      }).detach();
    } catch (const std::system_error&) {
      wait->complete(std::current_exception(), Slot{});
    }
  };
  Slot out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace qv
