/*
 * Checks two families of strict text parsers: RFC 3339 times read into Unix milliseconds or
 * seconds, and decimal digits read into 64-bit or 32-bit unsigned numbers. Both work through
 * tables, and text that breaks the form or the range has to give nullopt, not a partly read value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/time_text.h"

namespace qv {
namespace {

TEST(Rfc3339, TimesAsServicesWriteThem) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // An offset is taken off to reach UTC, so 10:00 at +02:00 is 08:00Z. Fraction digits past the
  // third are cut: .1234567 adds 123 ms.
  const Case cases[] = {
      {"2027-01-15T08:00:00Z", 1'800'000'000'000},
      {"2027-01-15t08:00:00z", 1'800'000'000'000},
      {"2027-01-15 08:00:00Z", 1'800'000'000'000},
      {"2027-01-15T10:00:00.1234567+02:00", 1'800'000'000'123},
      {"2027-01-15T03:30:00.5-04:30", 1'800'000'000'500},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2028-02-29T00:00:00Z", 1'835'395'200'000},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2027-04-31T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-15T24:00:00Z", std::nullopt},
      {"2027-01-15T08:00:00+24:00", std::nullopt},
      {"2027-01-15T08:00:00", std::nullopt},
      {"2027-01-15T08:00:00.Z", std::nullopt},
      {"2027-01-15T08:00:00Z ", std::nullopt},
      {"2027-01-15T08:00:00+02", std::nullopt},
      {"2027-01-15", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_unix_ms(c.text), c.ms);
  }
  EXPECT_EQ(rfc3339_unix("2027-01-15T10:00:00.999+02:00"), 1'800'000'000);
  // Whole seconds round down, also before 1970: -500 ms is second -1, not 0.
  EXPECT_EQ(rfc3339_unix("1969-12-31T23:59:59.5Z"), -1);
}

TEST(DecimalText, DigitsWithOneLeadingPlusThatFit) {
  EXPECT_EQ(decimal_u64("1736935200"), 1736935200u);
  EXPECT_EQ(decimal_u64("+42"), 42u);
  EXPECT_EQ(decimal_u64("18446744073709551615"), UINT64_MAX);
  // The last two are digits alone but exceed UINT64_MAX, the first of them by one.
  for (const char* bad : {"", "+", "++1", "-1", "1.5", " 1", "18446744073709551616", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decimal_u64(bad), std::nullopt);
    EXPECT_EQ(decimal_u32(bad), std::nullopt);
  }
  EXPECT_EQ(decimal_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(decimal_u32("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace qv
