// The compact writer must give nlohmann's own bytes for every value, valid or not, and its
// counting form their number.
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/json.h"

namespace qv {
namespace {

// Compares the compact writer with nlohmann's dump, first on chosen texts and values and then on
// random ones. Every value goes through expect_same, which checks the replacing mode, the strict
// mode and the size count in both modes. The library's output is computed anew each time, so the
// expected bytes are never written down here. The chosen values go through as ordered and as
// sorted JSON, since the writer is a template over both.
template <class J>
std::string nlohmann_replace(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
void expect_same(const J& v, const std::string& label) {
  EXPECT_EQ(dump_json(v), nlohmann_replace(v)) << label;
  // The text already there has to survive: on success the output is appended to it, and on failure
  // the string has to be exactly "kept" again, with no half-written value behind it.
  std::string strict = "kept";
  bool nlohmann_ok = true;
  std::string expected;
  // In strict mode the library throws on invalid UTF-8, and that exception decides what both the
  // writer and the counter have to answer.
  try {
    expected = v.dump(-1, ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    nlohmann_ok = false;
  }
  EXPECT_EQ(append_compact_json(strict, v, true), nlohmann_ok) << label;
  EXPECT_EQ(strict, nlohmann_ok ? "kept" + expected : "kept") << label;
  // The counting writer agrees with the text in both modes.
  EXPECT_EQ(compact_json_size(v, false), std::optional<std::size_t>(nlohmann_replace(v).size())) << label;
  EXPECT_EQ(compact_json_size(v, true), nlohmann_ok ? std::optional<std::size_t>(expected.size()) : std::nullopt)
      << label;
}

// Takes integers and casts them, because values such as 0xFF do not fit a signed char and would be
// refused as narrowing in a list of characters.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST(CompactJson, EveryKindOfTextAndValueIsWrittenAsNlohmannWritesIt) {
  // The malformed rows also test where reading resumes: after the cut sequence E2 82, the quote
  // further on still has to be escaped.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"empty", ""},
      {"plain", "Hello, world: a line of ordinary text that is longer than a word."},
      {"quotes and backslashes", "say \"hi\" \\ and \\\"more\\\" / slash"},
      {"named escapes", "a\bb\fc\nd\re\tf"},
      {"DEL stays", "x\x7Fy"},
      {"UTF-8 of every length", "é € 𝄞 ü日本語 at the end 😀"},
      {"last valid code point", bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {"lone continuation", "ab" + bytes({0x80}) + "cd"},
      {"overlong slash", bytes({0xC0, 0xAF}) + "tail"},
      {"encoded surrogate", "x" + bytes({0xED, 0xA0, 0x80}) + "y"},
      {"past U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80})},
      {"cut at the end", "abcdefghij" + bytes({0xE2, 0x82})},
      {"cut then ASCII", bytes({0xE2, 0x82}) + "quote\"after"},
      {"invalid among escapes", "\n" + bytes({0xFF}) + "\t" + bytes({0xC3, 0xA9})},
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.emplace_back("every control byte", controls + "after the controls");
  // Each special byte at each place of an eight-byte word.
  for (std::size_t at = 0; at < 17; ++at)
    for (const std::string& special : {std::string("\""), std::string("\\"), std::string("\x01"), std::string("é"),
                                      bytes({0xFE})}) {
      // Seventeen letters fill two eight-byte words and one byte more. At 7, the two bytes of é
      // fall on either side of a word boundary.
      std::string s(17, 'a');
      s.insert(at, special);
      texts.emplace_back("special at " + std::to_string(at), s);
    }

  for (const auto& [label, text] : texts) {
    expect_same(OrderedJson(text), label);
    expect_same(Json(text), label);
    // Keys need the same escaping and the same UTF-8 checks as values, so each text is also
    // written as a key.
    expect_same(OrderedJson{{text, 1}}, label + " as a key");
    expect_same(Json{{text, {1, text}}}, label + " as a key of a sorted object");
  }

  // In the last entry the bad byte comes after valid output has begun, so the strict mode has
  // something to take back.
  const std::vector<std::pair<std::string, OrderedJson>> values = {
      {"null", nullptr},
      {"booleans", {true, false}},
      {"integers", {0, -1, 42, INT64_MIN, INT64_MAX, UINT64_MAX}},
      {"floats", {0.0, -0.0, 0.1, 1.0, 1e300, -2.5e-300, 123456789.125}},
      {"not finite", {std::nan(""), HUGE_VAL}},
      {"empty containers", {OrderedJson::object(), OrderedJson::array(), OrderedJson::array({OrderedJson::object()})}},
      {"key order kept", OrderedJson{{"z", 1}, {"a", {{"y", nullptr}, {"b", "x"}}}, {"m", OrderedJson::array()}}},
      {"binary", OrderedJson::binary({1, 2, 3}, 7)},
      {"discarded", OrderedJson(OrderedJson::value_t::discarded)},
      {"invalid deep inside", {{"ok", "fine"}, {"list", {1, bytes({0xC3}), "after"}}}},
  };
  for (const auto& [label, value] : values) {
    expect_same(value, label);
    expect_same(Json(value), label + " sorted");
  }
}

// Random values built from pieces that need care, against nlohmann, with a fixed seed.
TEST(CompactJson, RandomValuesMatchNlohmannByteForByte) {
  // Reducing the generator's raw numbers with % keeps the values the same on every standard
  // library, which the standard distributions do not promise.
  std::mt19937 rng(20261230);
  const std::vector<std::string> pieces = {"a",  "word ", "\"",        "\\",   "\n",  "\x1f", "é",
                                           "€",  "😀",    bytes({0x80}), bytes({0xE2, 0x82}), "0123456789abcdef"};
  // Pieces may join into something new: E2 82 followed by 80 is a valid character, though each
  // piece alone is invalid.
  auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  std::function<OrderedJson(int)> value = [&](int depth) -> OrderedJson {
    // Beyond depth 3 only the four scalar cases can be drawn, which ends the recursion.
    switch (depth > 3 ? rng() % 4 : rng() % 7) {
      case 0: return text();
      // Shifts a 32-bit draw to the range from -2147483648 to 2147483647.
      case 1: return static_cast<std::int64_t>(rng()) - (1LL << 31);
      case 2: return static_cast<double>(rng()) / 7.0;
      case 3: return rng() % 2 == 0 ? OrderedJson(nullptr) : OrderedJson(rng() % 2 == 0);
      case 4:
      case 5: {
        OrderedJson o = OrderedJson::object();
        const int n = static_cast<int>(rng() % 5);
        // A key drawn twice overwrites its first value, so the object may have fewer than n
        // members.
        for (int i = 0; i < n; ++i) o[text()] = value(depth + 1);
        return o;
      }
      default: {
        OrderedJson a = OrderedJson::array();
        const int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const OrderedJson v = value(0);
    expect_same(v, "random value " + std::to_string(i));
    // Ends at the first value that differs, so that one fault does not fill the report.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qv
