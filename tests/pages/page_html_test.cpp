// What a page's id and HTML must be before a page is stored or restored.
#include <gtest/gtest.h>

#include <string>

#include "app/pages/pages.h"

namespace qv::pages {
namespace {

// Each row gives a whole page and the exact sentence of its refusal. What counts is whether the
// page loads something by itself: a link waits for a click and a data picture carries its own
// bytes, so both pass. The size limit is inclusive: 512 * 1024 = 524288 bytes pass and 524289 do
// not.
TEST(PageChecks, HtmlMustBeSelfContainedAndAtMost512KB) {
  const std::string outside = "This page is not self-contained: it loads something from another address.";
  struct Case {
    const char* name;
    std::string html;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"inline script and style", "<style>p{color:red}</style><script>let a = 1;</script><p>hi</p>", ""},
      {"a link to follow is no load", "<a href=\"https://example.com\">site</a>", ""},
      {"a data picture", "<img src=\"data:image/png;base64,AAAA\">", ""},
      {"a script from outside", "<script src=\"https://cdn.example/x.js\"></script>", outside},
      {"upper case and spaces", "<IMG SRC= 'HTTP://x.example/a.png'>", outside},
      {"a protocol-relative frame", "<iframe src=\"//x.example/\"></iframe>", outside},
      {"a stylesheet link", "<link rel=\"stylesheet\" href=\"https://x.example/a.css\">", outside},
      {"a style import", "<style>@import 'https://x.example/a.css';</style>", outside},
      {"a background from outside", "<div style=\"background:url(https://x.example/b.png)\"></div>", outside},
      {"exactly 512 KB", std::string(512 * 1024, 'a'), ""},
      {"one byte more", std::string(512 * 1024 + 1, 'a'), "This page is larger than 512 KB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_page_html(c.html);
    if (c.refusal.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on an accepted page.
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.refusal);
    }
  }
}

TEST(PageChecks, AnIdIsExactly32HexDigits) {
  for (const std::string id : {"00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF"})
    EXPECT_TRUE(check_page_id(id).ok()) << id;
  // The ids around the limit have 31 and 33 digits. The one with a slash in the middle is 32
  // characters long, so a check of the length alone would let it through.
  for (const std::string id : {"", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                               "0011223344556677889/aabbccddeeff", "../../../../../../../../../../etc"}) {
    auto r = check_page_id(id);
    ASSERT_FALSE(r.ok()) << id;
    // A malformed id gets the same sentence as a page that is gone.
    EXPECT_EQ(r.error().message, "That page no longer exists.");
  }
  const std::string made = new_hex_id();
  EXPECT_TRUE(check_page_id(made).ok()) << made;
  // The check takes both cases, but a new id is made in lower case only.
  EXPECT_EQ(made.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(made, new_hex_id());
}

}  // namespace
}  // namespace qv::pages
