/*
 * Checks the text taken from workbooks and Word files, and the budgeted reader of single ZIP
 * entries, against archives built in a fresh temporary directory. Small hand-written XML parts pin
 * down single rules, while openpyxl and python-docx supply files with the layout real libraries
 * write. Results are mostly compared as whole strings, so stray tabs, blank lines or extra sheets
 * fail too. Refusals are told apart by their message.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "app/core/utf8.h"
#include "app/platform/zip.h"
#include "app/tools/extract/extract.h"
#include "tests/support/temp_dir.h"
#include "tests/tools_extract/fixtures.h"

namespace qv::tools::extract {
namespace {

using test::write_zip;

Json entry(const std::string& name, const std::string& text) { return Json{{"name", name}, {"text", text}}; }

// `rows` goes in unescaped, so callers can pass any cell markup but must write `&` as an entity
// themselves.
std::string sheet_xml(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet><sheetData>" + rows + "</sheetData></worksheet>";
}

std::string shared_xml(const std::vector<std::string>& strings) {
  std::string s = "<sst>";
  for (const auto& t : strings) s += "<si><t>" + t + "</t></si>";
  return s + "</sst>";
}

// The file name is fixed, so a second call with the same directory replaces the first workbook.
Result<std::string> xlsx_of(const test::TempDir& dir, const Json& entries) {
  write_zip(dir / "book.xlsx", entries);
  return extract_office_text(dir / "book.xlsx", OfficeKind::kXlsx);
}

// Cells are placed by column: A1 and d1 are columns 1 and 4, hence three tabs between them, and
// the empty E1 adds none at the end. An unusable shared index still holds its column, which gives
// "\tx". Indexes count from zero, so " +7 " picks the eighth string, while "0x" must not pass as 0
// and yield "a". XFE is 24*676 + 6*26 + 5 = 16,385, one past the last column.
TEST(ExtractXlsx, CellsFollowTheirTypesColumnsAndSharedStrings) {
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    std::string rows;
    // Without the sheet heading, which the loop puts in front.
    std::string expected;
  } cases[] = {
      {"an index past five strings is empty", {"a", "b", "c", "d", "e"},
       "<row><c t=\"s\"><v>7</v></c><c><v>x</v></c></row>", "\tx"},
      {"the eighth of eight strings", {"a", "b", "c", "d", "e", "f", "g", "h"}, "<row><c t=\"s\"><v> +7 </v></c></row>",
       "h"},
      {"an unreadable index is empty", {"a"}, "<row><c t=\"s\"><v>0x</v></c><c><v>y</v></c></row>", "\ty"},
      {"columns A and D", {}, "<row><c r=\"A1\"><v>1</v></c><c r=\"d1\"><v>4</v></c><c r=\"E1\"><v></v></c></row>",
       "1\t\t\t4"},
      {"a cell without r follows the row", {}, "<row><c r=\"B1\"><v>b</v></c><c><v>c</v></c></row>", "\tb\tc"},
      {"tab and line feed become spaces, a carriage return stays", {},
       "<row><c t=\"str\"><v>a\tb\nc\rd</v></c></row>", "a b c\rd"},
      {"booleans", {},
       "<row><c t=\"b\"><v> 1 </v></c><c t=\"b\"><v>0</v></c><c t=\"b\"><v>true</v></c></row>", "TRUE\tFALSE\tFALSE"},
      {"inline strings and entities", {}, "<row><c t=\"inlineStr\"><is><t>x &amp; y</t></is></c></row>", "x & y"},
      {"a column past 16,384 is dropped", {}, "<row><c r=\"XFE1\"><v>gone</v></c><c r=\"A1\"><v>kept</v></c></row>",
       "kept"},
      {"an empty row writes nothing", {}, "<row></row><row><c><v>z</v></c></row>", "z"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Json entries = Json::array({entry("xl/worksheets/sheet1.xml", sheet_xml(c.rows))});
    // Cases without strings leave the part out altogether, so they also show that a workbook can
    // be read without it.
    if (!c.strings.empty()) entries.push_back(entry("xl/sharedStrings.xml", shared_xml(c.strings)));
    auto text = xlsx_of(dir, entries);
    // A failure here ends the whole test, later cases included; a wrong text below lets them run.
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error().message;
    EXPECT_EQ(*text, "## Sheet 1\n" + c.expected) << c.what;
  }
}

// The empty `<si/>` must take up index 1. If it were skipped, "b" would move from 2 to 1 and land
// one column too early. The reading in `<rPh>` must not be appended to the base text of string 0.
TEST(ExtractXlsx, PhoneticRunsStayOutOfSharedStrings) {
  test::TempDir dir;
  auto text = xlsx_of(dir, Json::array({
                               entry("xl/sharedStrings.xml",
                                     "<sst><si><r><t>東京</t></r><rPh sb=\"0\"><t>トウキョウ</t></rPh></si><si/>"
                                     "<si><t>b</t></si></sst>"),
                               entry("xl/worksheets/sheet1.xml",
                                     sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c>"
                                               "<c t=\"s\"><v>2</v></c></row>")),
                           }));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "## Sheet 1\n東京\t\tb");
}

// The workbook lists one name for three sheet parts, so the first takes it, with its entity
// decoded, and the second falls back to its number.
TEST(ExtractXlsx, NamesSheetsFromTheWorkbookAndNumbersTheRest) {
  test::TempDir dir;
  auto text = xlsx_of(dir, Json::array({
                               entry("xl/workbook.xml", "<workbook><sheets><sheet name=\"Q&amp;A\" sheetId=\"1\"/>"
                                                        "</sheets></workbook>"),
                               entry("xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>1</v></c></row>")),
                               entry("xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>2</v></c></row>")),
                               entry("xl/worksheets/sheet4.xml", sheet_xml("<row><c><v>4</v></c></row>")),
                           }));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "## Q&A\n1\n\n## Sheet 2\n2");  // the gap at sheet 3 ends the sheets
}

// Sheets are looked for from number 1 upward, so a lone sheet2 is never reached and the result is
// an error, not an empty text.
TEST(ExtractXlsx, WithoutTheFirstSheetEntryTheWorkbookHasNoSheets) {
  test::TempDir dir;
  auto text = xlsx_of(dir, Json::array({entry("xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>2</v></c></row>"))}));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, kNoSheets);
}

// Rows are numbered from 0, so 4999 is the last one shown. The mark is expected with exactly 5000
// rows as well: it says that the limit was reached, not that rows were dropped.
TEST(ExtractXlsx, ASheetShowsAtMost5000RowsAndTheNextSheetStillFollows) {
  for (int rows : {5000, 6000}) {
    std::string xml;
    for (int i = 0; i < rows; ++i) xml += fmt::format("<row><c><v>{}</v></c></row>", i);
    test::TempDir dir;
    auto text = xlsx_of(dir, Json::array({entry("xl/worksheets/sheet1.xml", sheet_xml(xml)),
                                          entry("xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>next</v></c></row>"))}));
    ASSERT_TRUE(text.ok()) << text.error().message;
    // The line feeds around the number keep it from matching inside a longer one.
    EXPECT_NE(text->find("\n4999\n…\n\n## Sheet 2\nnext"), std::string::npos) << rows;
    EXPECT_EQ(text->find("\n5000\n"), std::string::npos) << rows;
  }
}

// 1200 rows of 1,001 bytes with their line feed make 1,201,200 bytes, more than a mebibyte, yet
// stay well under the 5000 rows at which the row limit would cut first.
TEST(ExtractXlsx, TheTextIsCutNearOneMebibyteAndNoFurtherSheetIsRead) {
  std::string cell(1000, 'x');
  std::string xml;
  for (int i = 0; i < 1200; ++i) xml += "<row><c><v>" + cell + "</v></c></row>";
  test::TempDir dir;
  auto text = xlsx_of(dir, Json::array({entry("xl/worksheets/sheet1.xml", sheet_xml(xml)),
                                        entry("xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>no</v></c></row>"))}));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_LE(text->size(), kWorkbookTextRoom);
  // The slack leaves room for one row that no longer fits plus the closing mark, so the cut must
  // fall close to the limit.
  EXPECT_GT(text->size(), kWorkbookTextRoom - 2000);
  EXPECT_TRUE(text->ends_with("\n…")) << text->substr(text->size() - 20);
  EXPECT_EQ(text->find("## Sheet 2"), std::string::npos);
}

// E3 is the only cell set in its row, so four tabs stand for the empty A3 to D3. The ampersand and
// the boolean pass through openpyxl's own encoding before they are read back.
TEST(ExtractXlsx, ReadsAWorkbookThatOpenpyxlWrote) {
  test::TempDir dir;
  test::run_python(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Budget"
ws.append(["Item", "Cost", "Paid"])
ws.append(["Rent & power", 1200, True])
ws["E3"] = "far"
wb.create_sheet("Notes")["A1"] = "line one"
wb.save(sys.argv[1])
)PY",
                   {(dir / "made.xlsx").string()});
  auto text = extract_office_text(dir / "made.xlsx", OfficeKind::kXlsx);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "## Budget\nItem\tCost\tPaid\nRent & power\t1200\tTRUE\n\t\t\t\tfar\n\n## Notes\nline one");
}

// The three blank paragraphs, one of them only spaces, come out as a single empty line. The run
// break turns into a line feed. The paragraph in the first cell ends its line before the cell adds
// its tab, hence "a\n\tb"; whatever follows "b" is trimmed at the end.
TEST(ExtractDocx, ReadsParagraphsTablesAndBreaksAndFoldsBlankLines) {
  test::TempDir dir;
  test::run_python(R"PY(
import sys, docx
d = docx.Document()
d.add_paragraph("Fish & chips  ")
d.add_paragraph("")
d.add_paragraph("   ")
d.add_paragraph("")
p = d.add_paragraph("one")
p.add_run().add_break()
p.add_run("two\tthree")
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = "a"
t.cell(0, 1).text = "b"
d.add_paragraph("")
d.save(sys.argv[1])
)PY",
                   {(dir / "made.docx").string()});
  auto text = extract_office_text(dir / "made.docx", OfficeKind::kDocx);
  ASSERT_TRUE(text.ok()) << text.error().message;
  // Trailing blanks go, blank lines fold into one; a table cell ends with a tab.
  EXPECT_EQ(*text, "Fish & chips\n\none\ntwo\tthree\na\n\tb");
}

// "se" and "en" are neighbouring text elements and must join without a gap. The space after the
// dash survives because more text follows it on the line, and the field instruction leaves no
// trace.
TEST(ExtractDocx, MarkupOutsideTextRunsIsLeftOut) {
  test::TempDir dir;
  write_zip(dir / "x.docx",
            Json::array({entry("word/document.xml",
                               "<w:document><w:body><w:p><w:r><w:instrText>HIDDEN</w:instrText><w:t>se</w:t>"
                               "<w:t xml:space=\"preserve\">en &#x2014; </w:t></w:r><w:r><w:tab/><w:t>ok</w:t></w:r>"
                               "</w:p></w:body></w:document>")}));
  auto text = extract_office_text(dir / "x.docx", OfficeKind::kDocx);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "seen — \tok");
}

// The size cases lie in both directions. Twelve bytes that declare 60,000,000 are refused, and so
// are 60,000,000 zeros that declare 100, so a small stated size must not get an entry past the
// budget. Oversized shared strings must fail the workbook instead of counting as absent, which
// would silently empty its cells.
TEST(ExtractOffice, RefusalsNameTheirReason) {
  std::string big_sheet = sheet_xml(std::string(1'000'000, ' '));
  struct Case {
    const char* what;
    OfficeKind kind;
    Json entries;  // null: the file is not a ZIP archive
    std::string expected;
  } cases[] = {
      {"no document body", OfficeKind::kDocx, Json::array({entry("word/other.xml", "<a/>")}),
       std::string(kNoWordBody)},
      {"not a ZIP archive", OfficeKind::kDocx, nullptr, std::string(kNotOffice)},
      {"declared size over the budget", OfficeKind::kDocx,
       Json::array({{{"name", "word/document.xml"}, {"text", "<w:t>x</w:t>"}, {"declare", 60'000'000}}}),
       std::string(kTooLarge)},
      {"a bomb that declares a small size", OfficeKind::kDocx,
       Json::array({{{"name", "word/document.xml"}, {"zeros", 60'000'000}, {"declare", 100}}}),
       std::string(kTooLarge)},
      {"a bomb that declares its size", OfficeKind::kDocx,
       Json::array({{{"name", "word/document.xml"}, {"zeros", 60'000'000}}}), std::string(kTooLarge)},
      {"damaged data", OfficeKind::kDocx,
       Json::array({{{"name", "word/document.xml"},
                     {"text", "<w:p><w:t>" + std::string(4000, 'q') + "</w:t></w:p>"},
                     {"corrupt", true}}}),
       std::string(kDamaged)},
      {"a read failure of shared strings ends the workbook", OfficeKind::kXlsx,
       Json::array({{{"name", "xl/sharedStrings.xml"}, {"zeros", 60'000'000}},
                    entry("xl/worksheets/sheet1.xml", sheet_xml(""))}),
       std::string(kTooLarge)},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The extension says nothing about the format; the kind passed in picks the reader.
    auto path = dir / "doc.bin";
    if (c.entries.is_null()) {
      // Starting with "PK" makes sure that the first two letters alone don't pass for an archive.
      // The temporary stream closes at the end of the statement, so the bytes are on file before
      // the extraction reads them.
      std::ofstream(path) << "PK but not really an archive";
    } else {
      write_zip(path, c.entries);
    }
    auto text = extract_office_text(path, c.kind);
    ASSERT_FALSE(text.ok()) << c.what;
    EXPECT_EQ(text.error().message, c.expected) << c.what;
  }
}

// 50 MiB is 52,428,800 bytes: six sheets need 60,000,000, five need 50,000,000. Zeros compress
// well, so the archive itself stays small.
TEST(ExtractOffice, EntriesShareOneReadBudget) {
  // Six sheets of 10 MB each: every one fits alone, together they pass 50 MiB.
  Json entries = Json::array();
  for (int i = 1; i <= 6; ++i)
    entries.push_back({{"name", fmt::format("xl/worksheets/sheet{}.xml", i)}, {"zeros", 10'000'000}});
  test::TempDir dir;
  auto text = xlsx_of(dir, entries);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, kTooLarge);

  // Removing the last entry keeps the numbers 1 to 5 without a gap, so all five are still read.
  // They hold no rows, and success is all that is checked.
  entries.erase(entries.end() - 1);  // five fit
  test::TempDir fits;
  EXPECT_TRUE(xlsx_of(fits, entries).ok());
}

// 2001 fillers and the document make 2002 entries, which is refused; dropping two leaves exactly
// 2000. They are taken from the front because the document part was added last and must remain.
TEST(ExtractOffice, RefusesArchivesWithTooManyEntriesAndMissingFiles) {
  Json entries = Json::array();
  for (int i = 0; i < 2001; ++i) entries.push_back(entry(fmt::format("p{}", i), ""));
  entries.push_back(entry("word/document.xml", "<w:t>x</w:t>"));
  test::TempDir dir;
  write_zip(dir / "many.docx", entries);
  auto many = extract_office_text(dir / "many.docx", OfficeKind::kDocx);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message, kTooManyParts);

  entries.erase(entries.begin(), entries.begin() + 2);  // 2,000 entries are fine
  write_zip(dir / "enough.docx", entries);
  auto enough = extract_office_text(dir / "enough.docx", OfficeKind::kDocx);
  ASSERT_TRUE(enough.ok()) << enough.error().message;
  EXPECT_EQ(*enough, "x");

  auto missing = extract_office_text(dir / "absent.docx", OfficeKind::kDocx);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Could not open the file: No such file or directory");
}

// The budget is passed by reference and shrinks by the bytes read: 5 covers "hello" exactly and
// leaves 0, so the same read then fails as too large.
TEST(ReadZipEntryText, TakesWhatItReadsFromTheBudgetAndReplacesInvalidUtf8) {
  test::TempDir dir;
  write_zip(dir / "a.zip", Json::array({entry("a", "hello")}));
  auto opened = platform::ZipArchive::open(dir / "a.zip");
  auto& archive = std::get<platform::ZipArchive>(opened);
  std::uint64_t budget = 5;
  auto text = read_zip_entry_text(archive, "a", budget);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(**text, "hello");
  EXPECT_EQ(budget, 0u);
  auto again = read_zip_entry_text(archive, "a", budget);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, kTooLarge);
  // A name that isn't there is a success with an empty optional, even with no budget left, so
  // callers can tell an optional part from a failed read.
  auto absent = read_zip_entry_text(archive, "A", budget);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value()) << "names match exactly";

  // write_zip encodes its text as UTF-8 and so can't produce a lone 0xFF byte; this script writes
  // the raw bytes itself.
  test::run_python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('b', b'ok \\xff end')",
                   {(dir / "b.zip").string()});
  auto b = platform::ZipArchive::open(dir / "b.zip");
  std::uint64_t full = kDocumentReadBudget;
  auto lossy = read_zip_entry_text(std::get<platform::ZipArchive>(b), "b", full);
  ASSERT_TRUE(lossy.ok());
  // The one invalid byte becomes U+FFFD, three bytes in UTF-8, and the text around it is kept.
  EXPECT_EQ(**lossy, "ok \xEF\xBF\xBD end");
}

}  // namespace
}  // namespace qv::tools::extract
