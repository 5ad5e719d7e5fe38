/*
 * Walks both values in step, recursively, until the first difference.
 */
#include "app/core/json_alike.h"

namespace qv {

bool written_alike(const OrderedJson& a, const OrderedJson& b) {
  // The library's `==` compares across number kinds; here even a signed 1 and an unsigned 1
  // differ.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // The loop tests only `x` for its end, so `y` relies on equal sizes.
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !written_alike(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!written_alike(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace qv
