#pragma once
// The bare identifier of a saved connection inside the connectors store.

#include <string_view>

namespace qv::connectors {

// Exactly 32 hexadecimal digits of either case.
constexpr bool is_connection_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace qv::connectors
