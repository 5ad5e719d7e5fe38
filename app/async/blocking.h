#pragma once
// Disk work from a coroutine: on the runtime's blocking pool, so the I/O threads stay free.
//
//   auto read = [&store, &id] { return load_companion(store, id, view); };
//   auto companion = co_await run_blocking_on(app.runtime, std::move(read));
//
// Name the function first and move it in (see runtime.h on g++ 12 and temporaries).

#include <type_traits>
#include <utility>

#include "app/async/runtime.h"

namespace qv {

// `runtime->run_blocking(fn)`; in place when there is no runtime (bare services in a test).
template <class F>
Task<std::invoke_result_t<F&>> run_blocking_on(AsyncRuntime* runtime, F fn) {
  if (runtime == nullptr) co_return fn();
  co_return co_await runtime->run_blocking(std::move(fn));
}

}  // namespace qv
