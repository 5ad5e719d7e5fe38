// The shared encoders: Base64 in both alphabets and the JSON reader that names a repeated member.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/base64.h"
#include "app/core/hex.h"
#include "app/core/json.h"
#include "app/core/json_repeats.h"
#include "app/core/random.h"

namespace qv {
namespace {

// Runs the encoders and decoders over tables of inputs and compares each result with a literal or
// with the JSON library. The codec tests go in both directions, so an encoder and its decoder
// cannot drift together unnoticed. Malformed text has to come back as an empty optional. The JSON
// test checks the repeated name and the parsed value side by side, then the error for broken text.
TEST(Base64, BothAlphabetsMatchTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The row fb ff bf splits into the six-bit groups 62, 63, 62, 63, the two digits on which the
  // alphabets differ.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
    // Pasted keys come with and without their padding.
    EXPECT_EQ(base64_decode(c.url.find_first_of("-_") == std::string::npos ? c.url : c.standard), c.bytes);
  }
  // A stray character, a length no encoding has, padding in the middle or left-over bits.
  for (const std::string bad : {"Zm9v!", "Z", "Zg=", "Zg===", "Zg==Zg==", "Zh==", "-_-_"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  // Unlike base64_decode, which takes unpadded text, the URL decoder refuses both the other
  // alphabet and padding.
  EXPECT_EQ(base64url_decode("+/+/"), std::nullopt);
  EXPECT_EQ(base64url_decode("Zg=="), std::nullopt);
}

TEST(Hex, DigitsOfEitherCaseReadBackAsTheBytesToHexWrote) {
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(to_hex(bytes), "00017f80abff");
  EXPECT_EQ(from_hex("00017f80abff"), bytes);
  EXPECT_EQ(from_hex("00017F80ABFF"), bytes);
  EXPECT_EQ(from_hex(""), std::string());
  for (const std::string bad : {"0", "abc", "0g", "0x12", " 12"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
}

TEST(JsonRepeats, TheFirstMemberRepeatedWithinOneObjectIsNamed) {
  struct Case {
    std::string text;
    std::optional<std::string> repeated;
  };
  // The name expected is the one whose second use is read first: in b, a, a, b that is "a".
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":1,"a":2})", "a"},
      {R"({"a":{"x":1},"b":{"x":2}})", std::nullopt},
      {R"([{"id":1},{"id":2}])", std::nullopt},
      {R"({"a":{"x":1,"y":{"z":1},"x":2}})", "x"},
      {R"({"b":1,"a":1,"a":2,"b":2})", "a"},
      {R"({"a":{"b":1},"b":2,"c":[{"d":1,"d":2}]})", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_noting_repeats(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->repeated_member, c.repeated);
    EXPECT_EQ(parsed->value, Json::parse(c.text));
  }
  auto broken = parse_json_noting_repeats(R"({"a":1,"a":)", "list");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "The list is not valid JSON.");
}

}  // namespace
}  // namespace qv
