#include "app/core/secret_views.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace qv {
namespace {

// Each reading replaces the whole of what spells the secret and leaves the rest as written.
TEST(SecretViews, EveryReadingOfTheSecretGoesWhole) {
  const std::vector<std::string> secrets = {"k\xF0\x9F\x98\x80-42x"};  // with U+1F600 inside
  struct Case {
    const char* name;
    const char* text;
    const char* redacted;
  } cases[] = {
      {"a surrogate pair", R"(a k\ud83d\ude00-42x b)", "a [redacted] b"},
      {"a braced escape", R"(k\u{1F600}\u{2d}42x!)", "[redacted]!"},
      {"an escaped backslash before it stays", R"(\\k\u{1F600}-42x)", R"(\\[redacted])"},
      {"percent-encoded UTF-8 with an encoded zero-width space", "k%F0%9F%98%80%E2%80%8B-42x", "[redacted]"},
      {"a lone surrogate is no character", R"(k\ud83d-42x)", R"(k\ud83d-42x)"},
      {"an unknown escape stays", R"(k\q-42x)", R"(k\q-42x)"},
      {"another secret", "k-42x", "k-42x"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_decoded_secrets(c.text, secrets), c.redacted) << c.name;
}

// Each byte of `text` written by `write`, joined by `between`.
std::string each_byte(std::string_view text, const std::function<std::string(unsigned char)>& write,
                      std::string_view between = "") {
  std::string out;
  for (unsigned char c : text) {
    if (!out.empty()) out += between;
    out += write(c);
  }
  return out;
}

std::string formatted(const char* pattern, unsigned value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// The writings of bodies, scripts and mails that spell a secret byte by byte or character by
// character: each is found whole.
TEST(SecretViews, ByteAndCharacterWritingsOfEveryKindAreFound) {
  const std::string secret = "sk-Zebra42";
  const std::vector<std::string> secrets = {secret};
  auto f = [](const char* pattern) { return [pattern](unsigned char c) { return formatted(pattern, c); }; };
  struct Case {
    const char* name;
    std::string writing;
  } cases[] = {
      {"a charset=utf-16 body", each_byte(secret, [](unsigned char c) { return std::string{static_cast<char>(c), '\0'}; })},
      {"big-endian UTF-16", each_byte(secret, [](unsigned char c) { return std::string{'\0', static_cast<char>(c)}; })},
      {"UTF-16LE in hex", each_byte(secret, f("%02x00"))},
      {"UTF-16BE in hex with spaces", each_byte(secret, f("00 %02X"), " ")},
      {"hex with 0x before each byte", each_byte(secret, f("0x%02x"), " ")},
      {"hex with 0x before each byte, run together", each_byte(secret, f("0x%02X"))},
      {"a byte list in hex", each_byte(secret, f("0x%02x"), ", ")},
      {"quoted-printable", each_byte(secret, f("=%02X"))},
      {"quoted-printable with a soft line break", "=73=6B=2D=5A=65=\r\n=62=72=61=34=32"},
      {"C octal escapes", each_byte(secret, f("\\%03o"))},
      {"short C octal escapes", each_byte(secret, f("\\%o"))},
      {"decimal byte codes", each_byte(secret, f("%u"), ", ")},
      {"decimal bytes by spaces", each_byte(secret, f("%u"), " ")},
      {"decimal references of more than 8 digits", each_byte(secret, f("&#%010u;"))},
      {"hex references of more than 8 digits", each_byte(secret, f("&#x%012X;"))},
      {"braced escapes of more than 6 digits", each_byte(secret, f("\\u{%010x}"))},
      {"percent-u escapes", each_byte(secret, f("%%u%04X"))},
  };
  for (const Case& c : cases) {
    const std::string text = "before " + c.writing + " after";
    EXPECT_EQ(redact_decoded_secrets(text, secrets), "before [redacted] after") << c.name;
  }
  // Short lists of numbers are numbers.
  EXPECT_EQ(redact_decoded_secrets("at 10, 20 and 0x10", secrets), "at 10, 20 and 0x10");
}

// A writing padded with invisible characters past what is read after the cut loses all it
// would show before the cut.
TEST(SecretViews, APaddedWritingTheCutGoesThroughShowsNothingOfTheSecret) {
  const std::string secret = "sk-Zebra42-Quartz-Mango-0718";
  const std::string zero_width = "\u200b";
  std::string head;
  for (std::size_t i = 0; i + 1 < secret.size(); ++i) head += secret.substr(i, 1) + zero_width;
  std::string long_padding;
  for (int i = 0; i < 500; ++i) long_padding += zero_width;
  const std::string text = "token: " + head + long_padding + secret.back() + " end";
  // The cut falls inside the long padding, which runs past what is read after the cut.
  const std::size_t cut = 7 + head.size() + 10 * zero_width.size();
  const std::size_t read = cut + longest_secret_writing({secret});
  ASSERT_LT(read, 7 + head.size() + long_padding.size());
  EXPECT_EQ(redact_decoded_secrets(std::string_view(text).substr(0, read), {secret}, cut), "token: ");
  // Too little of it to tell stays.
  EXPECT_EQ(redact_decoded_secrets("token: sk-" + std::string(100, 'x'), {secret}, 10), "token: sk-");
}

// Quoted strings put together read as one only when asked.
TEST(SecretViews, JoinedStringsOnlyWhenAsked) {
  const std::vector<std::string> secrets = {"tok-SECRET"};
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {R"(var t = "tok-" + "SECRET";)", true},
      {R"(["tok-", "SECRET"])", true},
      {R"(x = 'tok-' 'SECRET')", true},
      {R"({"a":"tok-","b":"SECRET"})", false},
      {R"("tok-""SECRET")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!decoded_secret_spans(c.text, secrets, true).empty(), c.found) << c.text;
    EXPECT_TRUE(decoded_secret_spans(c.text, secrets, false).empty()) << c.text;
  }
}

}  // namespace
}  // namespace qv
