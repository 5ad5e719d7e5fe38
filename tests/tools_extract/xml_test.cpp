/*
 * Tests small text helpers of the extraction code against tables of inputs and exact results. A
 * view of XML is consumed token by token until next_xml_token yields nothing, and attributes are
 * then looked up inside a tag's raw attribute text. Decoding references is a separate step: tokens
 * and attribute values come back as written, while sheet_name_of_tag returns a decoded name. The
 * cases share no state, so their order is free.
 */
#include <gtest/gtest.h>

#include "app/tools/extract/extract.h"

namespace qv::tools::extract {
namespace {

// Two separate limits are tested here. "#999999999" has ten bytes and so passes the length limit,
// yet it fails as a code point, while eleven bytes fail even when the number is a plain 65. In
// "&&amp;" the first "&" starts no reference, so it is kept and decoding has to resume at the very
// next byte.
TEST(DecodeXmlEntities, DecodesReferencesInOnePassAndLeavesMalformedOnesAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;", "a <b> & \"c\" 'd'"},
      {"&amp;lt;", "&lt;"},                   // a produced "&" is not decoded again
      {"&#x41;&#65;&#x+41;&#+65;", "AAAA"},     // hex and decimal, a leading "+" allowed
      {"&#xe9;&#XE9;", "é&#XE9;"},             // upper-case X stays
      {"&#xD800;", "&#xD800;"},                // a surrogate stays
      {"&#x110000;", "&#x110000;"},            // past U+10FFFF
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#999999999;", "&#999999999;"},        // past U+10FFFF
      {"&#000000065;", "A"},                   // ten bytes between "&" and ";"
      {"&#0000000065;", "&#0000000065;"},      // eleven
      {"&nbsp; & alone", "&nbsp; & alone"},
      {"&abcdefghijk;", "&abcdefghijk;"},      // more than 10 bytes before ";"
      {"&#x;&#;&#+;", "&#x;&#;&#+;"},
      {"tail &amp", "tail &amp"},
      {"&&amp;", "&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_xml_entities(c.in), c.out) << c.in;
}

// Holds a token in owned strings, so that expected tokens can be written as literals and whole
// vectors compared with the defaulted equality.
struct Tok {
  XmlToken::Kind kind;
  std::string name, attributes, text;
  bool operator==(const Tok&) const = default;
};

// The loop ends because next_xml_token moves the view past what it has read. The view is taken by
// value, so the caller's own stays where it was.
std::vector<Tok> tokens_of(std::string_view text) {
  std::vector<Tok> out;
  while (auto t = next_xml_token(text))
    out.push_back({t->kind, std::string(t->name), std::string(t->attributes), std::string(t->text)});
  return out;
}

TEST(NextXmlToken, SplitsTagsAndTextAndSkipsDeclarations) {
  using K = XmlToken::Kind;
  // The declaration and the comment give no token. Spaces around a closing tag's name go, but the
  // space before "/>" stays in the attributes.
  auto tokens = tokens_of(
      "<?xml version=\"1.0\"?><!-- note --><w:t xml:space=\"preserve\">a &amp; b</w:t ><br/><c r=\"A1\" t=\"s\" />"
      "</ row >tail");
  std::vector<Tok> expected = {
      {K::kOpen, "w:t", "xml:space=\"preserve\"", ""},
      {K::kText, "", "", "a &amp; b"},
      {K::kClose, "w:t", "", ""},
      {K::kSelfClosing, "br", "", ""},
      {K::kSelfClosing, "c", "r=\"A1\" t=\"s\" ", ""},
      {K::kClose, "row", "", ""},
      {K::kText, "", "", "tail"},
  };
  EXPECT_EQ(tokens, expected);
}

TEST(NextXmlToken, EndsAtATagWithoutItsClosingBracketAndSplitsAtUnicodeWhiteSpace) {
  using K = XmlToken::Kind;
  // What came before the broken tag is kept, and the broken tag itself is dropped instead of being
  // returned as text.
  EXPECT_EQ(tokens_of("<a>x<b never closes"), (std::vector<Tok>{{K::kOpen, "a", "", ""}, {K::kText, "", "", "x"}}));
  // U+3000 (ideographic space) separates a name from its attributes.
  EXPECT_EQ(tokens_of("<sheet\xE3\x80\x80name=\"x\">"), (std::vector<Tok>{{K::kOpen, "sheet", "name=\"x\"", ""}}));
  EXPECT_TRUE(tokens_of("<!-- only a comment -->").empty());
}

TEST(FindXmlAttribute, MatchesWholeNamesWithOptionalSpacesAroundTheEqualsSign) {
  struct Case {
    const char* attributes;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"r=\"B2\" t=\"s\"", "t", "s"},
      {"r = 'B2'", "r", "B2"},
      {"sr=\"x\" r=\"y\"", "r", "y"},     // "r" inside "sr" is not the attribute
      {"rid=\"1\"", "r", std::nullopt},   // a longer name
      {"r=B2 r=\"C3\"", "r", "C3"},       // an unquoted value is skipped
      {"r=\"unterminated", "r", std::nullopt},
      {"name=\"a &amp; b\"", "name", "a &amp; b"},  // raw, not decoded
      {"", "r", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find_xml_attribute(c.attributes, c.name);
    // Copied into an owning optional so that a missing attribute and an empty value compare as
    // different.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value) << c.attributes;
  }
}

TEST(SheetNameOfTag, DecodesTheNameOfSheetTagsOnly) {
  // Both the self-closing and the open form count. "sheets" is another name, and the closing tag
  // gives none.
  std::string_view text = "<sheet name=\"Q1 &amp; Q2\" sheetId=\"1\"/><sheets name=\"no\"></sheet><sheet name=\"B\">";
  std::vector<std::string> names;
  while (auto t = next_xml_token(text))
    if (auto name = sheet_name_of_tag(*t)) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string>{"Q1 & Q2", "B"}));
}

TEST(WriteSheetRow, KeepsInnerEmptyCellsAndDropsTrailingOnes) {
  std::string text;
  std::vector<std::string> cells{"a", "", "", "d", "", ""};
  // Four cells up to "d" give three tabs. The call also empties the vector, and the second row,
  // blank throughout, adds not even a line break to the same text.
  write_sheet_row(cells, text);
  EXPECT_TRUE(cells.empty());
  std::vector<std::string> empty{"", ""};
  write_sheet_row(empty, text);
  EXPECT_EQ(text, "a\t\t\td\n");
}

// A leading dot alone starts no extension, but ".a.B" has a second dot and gives "b". Dots in
// directory names do not count, lowercasing reaches beyond ASCII, and a part that is not valid
// UTF-8 gives an empty result.
TEST(LowercaseExtension, TakesThePartAfterTheLastDot) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"/tmp/Report.DOCX", "docx"}, {"a.tar.GZ", "gz"}, {".bashrc", ""},   {"..", ""},
      {"noext", ""},               {"dir.d/file", ""}, {"x.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"bad.\xFF", ""},            {".a.B", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
}

TEST(ScanBase64Chars, FindsCharactersOutsideTheAlphabet) {
  // True means a foreign character was found. The ten characters here are no multiple of four, so
  // the scan judges characters and not the length.
  EXPECT_FALSE(scan_base64_chars("QUJD+/09=="));
  EXPECT_FALSE(scan_base64_chars(""));
  for (const char* bad : {"QU JD", "QUJD\n", "QUJD-_", "QU\xC3\xA9"}) EXPECT_TRUE(scan_base64_chars(bad)) << bad;
}

}  // namespace
}  // namespace qv::tools::extract
