#pragma once
// Whether two JSON values are equal and would be written the same.
//
// Thread safety: a pure function.

#include "app/core/json.h"

namespace qv {

// Equal and of the same kinds throughout, keys in the same order: 1 and 1.0 are equal JSON
// but are written apart, so a text kept for one value stands for the other only when this
// holds.
bool written_alike(const OrderedJson& a, const OrderedJson& b);

}  // namespace qv
