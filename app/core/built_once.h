#pragma once
// Values that are the same on every call, such as a tool definition offered in each turn:
// built on first use, kept for the program's life, and copied out to each caller.
//
// Thread safety: the first build runs once, under the guard of the function-local static.

#include "app/core/json.h"

namespace qv {

// What `Build` returns, built on the first call; each call gets its own copy.
template <OrderedJson (*Build)()>
OrderedJson built_once() {
  static const OrderedJson kept = Build();
  return kept;
}

}  // namespace qv
