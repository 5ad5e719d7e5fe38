#pragma once
// Values that are the same on every call, such as a tool definition offered in each turn:
// built on first use, kept for the program's life, and shared with each caller, so a call
// costs a reference count rather than a copy of the tree.
//
// Thread safety: the first build runs once, under the guard of the function-local static; the
// kept value is never written afterwards.

#include "app/core/shared_json.h"

namespace qv {

// What `Build` returns, built on the first call; every call shares that one value.
template <OrderedJson (*Build)()>
const SharedJson& built_once() {
  static const SharedJson kept(Build());
  return kept;
}

}  // namespace qv
