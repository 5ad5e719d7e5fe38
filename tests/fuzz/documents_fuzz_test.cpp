// Random edits of attached documents: the XML tokenizer always ends inside its input, and a
// damaged Word or Excel archive gives text or one of the reader's own sentences.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/core/utf8.h"
#include "app/tools/extract/extract.h"
#include "tests/fuzz/mutator.h"
#include "tests/support/temp_dir.h"
#include "tests/tools_extract/fixtures.h"

namespace qv::tools::extract {
namespace {

// One small sheet with many cell shapes: a shared string by index, a gap where B1 would be, a
// boolean, and a second row without any references that holds an inline string with a named and a
// numeric entity.
const std::string kSheet =
    "<?xml version=\"1.0\"?><worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" "
    "t=\"b\"><v>1</v></c></row><row><c t=\"inlineStr\"><is><t>x &amp; &#x41;</t></is></c></row></sheetData></worksheet>";

TEST(DocumentsFuzz, TheTokenizerEndsInsideItsInputAndDecodingStaysUtf8) {
  // The inserted pieces open or close markup halfway. "\xC3" is a lone UTF-8 lead byte, which
  // makes text invalid, while the last piece is a complete three-byte character.
  fuzz::Mutator m(0x5eed0d0c, {"<", ">", "/>", "</", "&", ";", "&#x", "&#", "=\"", "'", "<!--", "<?", "\xC3", "\xE3\x80\x80"});
  for (int round = 0; round < 3'000; ++round) {
    const std::string input = m.mutate(kSheet);
    // The tokens are views into `input`, so it must stay alive and unchanged while they are
    // compared with its bounds.
    std::string_view cursor = input;
    std::size_t steps = 0;
    while (auto token = next_xml_token(cursor)) {
      for (std::string_view part : {token->name, token->attributes, token->text}) {
        // An empty view need not point into the input, so its address proves nothing.
        if (part.empty()) continue;
        ASSERT_GE(part.data(), input.data());
        ASSERT_LE(part.data() + part.size(), input.data() + input.size());
      }
      // Bounds the loop if the cursor stops advancing. An input of 200 bytes may give at most 201
      // tokens.
      ASSERT_LT(++steps, input.size() + 2) << "the tokenizer did not move on";
      // Decoding is only held to valid output when the raw text was valid, since an edit may have
      // split a character.
      if (token->kind == XmlToken::Kind::kText && is_valid_utf8(token->text)) {
        ASSERT_TRUE(is_valid_utf8(decode_xml_entities(token->text))) << token->text;
      }
      (void)find_xml_attribute(token->attributes, "r");
    }
  }
}

TEST(DocumentsFuzz, DamagedArchivesGiveTextOrTheReadersOwnSentence) {
  test::TempDir dir;
  // One archive carries both workbook and Word parts, so each mutated file can be read as either
  // kind.
  test::write_zip(dir / "book.xlsx",
                  Json::array({{{"name", "xl/sharedStrings.xml"}, {"text", "<sst><si><t>alpha</t></si></sst>"}},
                               {{"name", "xl/workbook.xml"}, {"text", "<sheet name=\"S\"/>"}},
                               {{"name", "xl/worksheets/sheet1.xml"}, {"text", kSheet}},
                               {{"name", "word/document.xml"}, {"text", "<w:p><w:t>body</w:t></w:p>"}}}));
  std::string archive;
  {
    std::ifstream in(dir / "book.xlsx", std::ios::binary);
    archive.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::set<std::string_view> sentences = {kTooLarge, kDamaged,  kNoSheets,    kNoWordBody,
                                                kNotOffice, kTooManyParts};
  // The first three pieces are ZIP record signatures: local file header, central directory entry
  // and end of central directory. The run of 0xff bytes can turn a size or offset field into its
  // largest value.
  fuzz::Mutator m(0x5eed0d0d, {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", std::string("\xff\xff\xff\xff", 4)});
  for (int round = 0; round < 400; ++round) {
    const auto path = dir / "mutated.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << m.mutate(archive);
    for (OfficeKind kind : {OfficeKind::kXlsx, OfficeKind::kDocx}) {
      auto text = extract_office_text(path, kind);
      if (text.ok()) {
        EXPECT_TRUE(is_valid_utf8(*text));
        EXPECT_LE(text->size(), kWorkbookTextRoom);
      } else {
        EXPECT_TRUE(sentences.contains(text.error().message)) << text.error().message;
      }
    }
  }
}

}  // namespace
}  // namespace qv::tools::extract
