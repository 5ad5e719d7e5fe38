#include "app/core/secret_views.h"

#include <gtest/gtest.h>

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
