// The spellings of an element reference the model may use, and what is not one.

#include <gtest/gtest.h>

#include "app/computer_use/element_ref.h"

namespace qv::computer_use {
namespace {

TEST(ElementRef, Parsing) {
  struct Case {
    const char* json;
    std::optional<std::uint32_t> expected;
  };
  // A number and a string differ past 32 bits: the number 4294967296 wraps to 0 and 4294967298 to
  // 2, while "e4294967296" is refused. Outer brackets and white space, a repeated e, a # and a
  // plus sign are let through; a minus sign, a space inside or a trailing letter is not. 12.0 is
  // refused though it is whole.
  const Case cases[] = {
      {R"("e12")", 12},         {R"("[e12]")", 12},       {R"("E12")", 12},        {R"("#12")", 12},
      {R"("12")", 12},          {R"("  e12 \u00a0")", 12}, {R"("e+12")", 12},      {R"("[[e7]]")", 7},
      {R"("ee5")", 5},          {R"("e0")", 0},           {R"(12)", 12},           {R"(0)", 0},
      {R"(4294967295)", 4294967295u}, {R"(4294967296)", 0u}, {R"(4294967298)", 2u},
      {R"("e4294967295")", 4294967295u}, {R"("e4294967296")", std::nullopt},
      {R"("e99999999999999999999999")", std::nullopt},
      {R"(-1)", std::nullopt},  {R"(12.0)", std::nullopt}, {R"(1.5)", std::nullopt}, {R"("e")", std::nullopt},
      {R"("")", std::nullopt},  {R"("e12a")", std::nullopt}, {R"("e-12")", std::nullopt}, {R"("e 12")", std::nullopt},
      {R"("x12")", std::nullopt}, {R"("e+")", std::nullopt}, {R"(null)", std::nullopt}, {R"(["e1"])", std::nullopt},
      {R"(true)", std::nullopt}, {R"("e12]x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The cases are JSON text, so the string ones carry their own quotes inside the raw literal.
    EXPECT_EQ(parse_element_ref(OrderedJson::parse(c.json)), c.expected);
  }
}

}  // namespace
}  // namespace qv::computer_use
