// What the page builder takes from a model's answer, and the names a page's downloads get.
#include <gtest/gtest.h>

#include "app/pages/build.h"
#include "app/pages/downloads.h"

namespace qv::pages {
namespace {

TEST(PageBuild, TakesTheOneCheckedDocumentOutOfTheAnswer) {
  const std::string doc = "<!DOCTYPE html><html><body>ok</body></html>";
  struct Case {
    const char* what;
    std::string answer;
    std::string html;   // empty: refused
    std::string error;  // the refusal, when not empty
  } cases[] = {
      {"a bare document", doc, doc, ""},
      {"a fenced document with words around it", "Sure!\n```html\n" + doc + "\n```\nDone.", doc, ""},
      {"an html tag without a doctype", "<HTML lang=\"en\"><p>x</p></HTML>", "<HTML lang=\"en\"><p>x</p></HTML>", ""},
      {"no document", "I would rather not.", "", "The page builder gave no page."},
      {"a document cut off before its end", "<!DOCTYPE html><html><body>", "", "The page builder gave no page."},
      {"a document that loads from outside", "<html><img src=\"https://x.example/a.png\"></html>", "", ""},
      {"a document past 512 KB", "<html>" + std::string(600 * 1024, 'a') + "</html>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto html = page_html_from_answer(c.answer);
    if (c.html.empty()) {
      ASSERT_FALSE(html.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(html.error().message, c.error);
      }
    } else {
      ASSERT_TRUE(html.ok()) << html.error().message;
      EXPECT_EQ(*html, c.html);
    }
  }
}

TEST(PageDownloads, NamesKeepOnlyTheirLastPartAndPrintableText) {
  struct Case {
    std::string name;
    std::string file;  // empty: refused with "Give the file a name."
  } cases[] = {
      {"report.csv", "report.csv"},       {"../../etc/passwd", "passwd"}, {"a\\b\\c.txt", "c.txt"},
      {"  spaced.txt  ", "spaced.txt"},   {"bad\nname\x7f.txt", "badname.txt"}, {"dir/", ""},
      {"..", ""},                          {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = download_file_name(c.name);
    if (c.file.empty()) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message, "Give the file a name.");
    } else {
      ASSERT_TRUE(file.ok()) << file.error().message;
      EXPECT_EQ(*file, c.file);
    }
  }
  const std::string long_name(300, 'x');
  auto cut = download_file_name(long_name);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), 200u);
}

}  // namespace
}  // namespace qv::pages
