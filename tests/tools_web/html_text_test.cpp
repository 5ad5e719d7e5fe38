#include "app/tools/web/html_text.h"

#include <gtest/gtest.h>

namespace qv::tools::web {
namespace {

struct HtmlCase {
  const char* name;
  std::string html;
  std::string text;
};

std::optional<http::Url> page_base() { return http::parse_web_url("https://example.org/docs/page.html"); }

TEST(HtmlText, RendersPagesAsLines) {
  const std::string long_path(300, 'x');
  const std::vector<HtmlCase> cases = {
      {"paragraphs", "<p>a</p><p>b</p>", "a\nb"},
      {"bold inside a word", "a<b>b</b>c", "abc"},
      {"bold between spaces", "a <b>b</b> c", "a b c"},
      {"script dropped", "before<script>var x = '<p>no</p>';</script>after", "beforeafter"},
      {"self-closing script skips nothing", "x<script src='a.js'/>y", "xy"},
      {"style without close drops the rest", "keep<style>body{} lost text", "keep"},
      {"nav, footer and aside dropped", "<nav>menu</nav><p>body</p><footer>f</footer><aside>s</aside>", "body"},
      {"comment dropped", "a<!-- <p>hidden</p> -->b", "ab"},
      {"open comment drops the rest", "a<!-- never closed <p>b</p>", "a"},
      {"lone less-than drops the rest", "text < more", "text"},
      {"list with an empty item", "<ul><li>one</li><li></li></ul>", "- one"},
      {"heading", "<h2>Title</h2>body", "## Title\nbody"},
      {"heading level one and six", "<h1>A</h1><h6>F</h6>", "# A\n###### F"},
      {"relative link resolved", "see <a href=\"/x?a=1\">the x</a> now",
       "see [the x](https://example.org/x?a=1) now"},
      {"single-quoted link", "<a href='other.html'>o</a>", "[o](https://example.org/docs/other.html)"},
      {"fragment link keeps its text", "<a href=\"#top\">top</a>", "top"},
      {"mail link keeps its text", "<a href=\"mailto:a@b.c\">mail</a>", "mail"},
      {"script link keeps its text", "<a href=\"javascript:alert(1)\">js</a>", "js"},
      {"long link keeps its text", "<a href=\"https://example.org/" + long_path + "\">long</a>", "long"},
      {"empty link text leaves nothing", "x <a href=\"https://a.example/\"> </a>y", "x y"},
      {"upper-case HREF is not read", "<a HREF=\"https://a.example/\">t</a>", "t"},
      {"entities in text", "a &amp;lt; b &#x41;&#65;", "a < b AA"},
      {"pre loses its breaks", "<pre>line one\n   line two</pre>", "line one line two"},
      {"break and rule", "a<br>b<hr>c", "a\nb\nc"},
      {"doctype ignored", "<!DOCTYPE html><html><body>hi</body></html>", "hi"},
      {"head dropped", "<html><head><title>T</title></head><body>b</body></html>", "b"},
      {"table rows", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "ab\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_text_of(c.html, page_base()), c.text) << c.name;
}

TEST(HtmlText, LinksNeedABaseOrAnAbsoluteAddress) {
  EXPECT_EQ(html_text_of("<a href=\"/rel\">r</a> <a href=\"https://a.example/p\">a</a>", std::nullopt),
            "r [a](https://a.example/p)");
}

TEST(HtmlText, DecodesReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&amp;lt;", "<"},
      {"&#x41;&#65;&#X42;", "AAB"},
      {"&#+65;", "A"},
      {"&#xD800;", "&#xD800;"},
      {"&#00000000065;", "&#00000000065;"},
      {"&copy;", "&copy;"},
      {"&#;&#x;&#-1;", "&#;&#x;&#-1;"},
      {"&quot;q&quot; &#39;s&#x27; &gt;", "\"q\" 's' >"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#1114112;", "&#1114112;"},
      {"a&nbsp;b", "a b"},
      {"&#65 no end", "&#65 no end"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_entities(in), out) << in;
}

TEST(HtmlText, FlattensFragmentsToOneLine) {
  EXPECT_EQ(plain_text_of("<b>Hello</b>&nbsp;&amp; <i>bye</i>"), "Hello & bye");
  EXPECT_EQ(plain_text_of("  two\n lines<br>here  "), "two lines here");
  EXPECT_EQ(plain_text_of("a<b>b</b>c"), "a b c");
}

}  // namespace
}  // namespace qv::tools::web
