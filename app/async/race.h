#pragma once
// The first of two operations, the other cancelled: `a || b` with both on one strand.
//
// On the pool's threads the two branches of `a || b` could finish at the same time, and one
// branch's completion would clear its cancellation slot while the other's emits into it.

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/task.h"

namespace qv {

namespace detail {
using namespace boost::asio::experimental::awaitable_operators;
template <class A, class B>
using RaceOf = decltype(std::declval<Task<A>>() || std::declval<Task<B>>());
}  // namespace detail

// Awaits to the variant of `a || b`: index 0 when `a` finished first.
//
// The awaiting coroutine's cancellation reaches the race through a signal of our own, emitted
// on the strand: co_spawn's own forwarding posts a raw pointer into memory the finished race
// frees, so a cancel that crosses the race's end would touch freed memory.
template <class A, class B>
detail::RaceOf<A, B> first_of(Task<A> a, Task<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  auto raced = std::move(a) || std::move(b);
  auto forward = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot parent = state.slot();
  if (parent.is_connected())
    parent.assign([forward, strand](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [forward, type] { forward->emit(type); });
    });
  auto result = co_await boost::asio::co_spawn(
      strand, std::move(raced), boost::asio::bind_cancellation_slot(forward->slot(), boost::asio::use_awaitable));
  if (parent.is_connected()) parent.clear();
  co_return result;
}

}  // namespace qv
