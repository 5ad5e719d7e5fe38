#pragma once
// Query strings of the card services' addresses.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::tools::cards {

// "k=v&k=v" in the given order, each part percent-encoded (unreserved characters kept).
inline std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

}  // namespace qv::tools::cards
