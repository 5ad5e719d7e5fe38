#pragma once
// Times and numbers as outside services write them in text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with "T", "t" or a space between date and
// time, as Unix milliseconds; none for any other text, an impossible date or an offset past
// 23:59.
std::optional<std::int64_t> rfc3339_unix_ms(std::string_view text);
// The same in whole seconds, the fraction dropped.
std::optional<std::int64_t> rfc3339_unix(std::string_view text);

// Decimal digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> decimal_u64(std::string_view text);
// The same, fitting 32 bits.
std::optional<std::uint32_t> decimal_u32(std::string_view text);

}  // namespace qv
