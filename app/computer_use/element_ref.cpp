#include "app/computer_use/element_ref.h"

#include <string_view>

#include "app/core/utf8.h"

namespace qv::computer_use {

std::optional<std::uint32_t> parse_element_ref(const OrderedJson& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string trimmed = trim(value.get_ref<const std::string&>());
  std::string_view text = trimmed;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == 'e' || text.front() == 'E' || text.front() == '#')) text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace qv::computer_use
