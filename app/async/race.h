#pragma once
// The first of two operations, the other cancelled: `a || b` with both on one strand.
//
// On the pool's threads the two branches of `a || b` could finish at the same time, and one
// branch's completion would clear its cancellation slot while the other's emits into it.

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/async/run_on.h"
#include "app/async/task.h"

namespace qv {

namespace detail {
using namespace boost::asio::experimental::awaitable_operators;
template <class A, class B>
using RaceOf = decltype(std::declval<Task<A>>() || std::declval<Task<B>>());
}  // namespace detail

// Awaits to the variant of `a || b`: index 0 when `a` finished first.
template <class A, class B>
detail::RaceOf<A, B> first_of(Task<A> a, Task<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on(strand, std::move(a) || std::move(b));
}

}  // namespace qv
