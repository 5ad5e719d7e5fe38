#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/core/code_points.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "tests/support/temp_dir.h"

#include <unicode/uchar.h>

namespace qv {
namespace {

TEST(Utf8, CutsByCharactersNeverInsideOne) {
  std::string s = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // hé llo 😀!
  EXPECT_EQ(utf8_length(s), 8u);
  EXPECT_EQ(cut_chars(s, 2), "h\xC3\xA9");
  EXPECT_EQ(cut_chars(s, 100), s);
  EXPECT_EQ(cut_chars_with(s, 7, "..."), "h\xC3\xA9llo \xF0\x9F\x98\x80...");
  EXPECT_EQ(cut_chars_with("abc", 3, "..."), "abc");
  EXPECT_EQ(cut_bytes(s, 2), "h");  // byte 2 is inside é
  EXPECT_EQ(cut_bytes(s, 3), "h\xC3\xA9");
  EXPECT_EQ(cut_bytes(s, 9), "h\xC3\xA9llo ");  // inside the emoji
  // In UTF-16 units the emoji takes two: it fits only where both do.
  EXPECT_EQ(cut_utf16_units(s, 7), "h\xC3\xA9llo ");
  EXPECT_EQ(cut_utf16_units(s, 8), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(cut_utf16_units(s, 9), s);
  EXPECT_EQ(cut_utf16_units(s, 0), "");
}

TEST(Utf8, LossyDecodingReplacesInvalidBytes) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("a\xFF" "b"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));  // truncated sequence
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("end\xE2\x82"), "end\xEF\xBF\xBD");
}

// Long ASCII runs are checked a word at a time: a bad or cut sequence is found wherever it
// falls against the words, and a NUL byte stays valid.
TEST(Utf8, ValidityHoldsAtEveryPlaceInALongText) {
  const std::string run(40, 'a');
  for (std::size_t at = 0; at <= run.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string head = run.substr(0, at), tail = run.substr(at);
    EXPECT_TRUE(is_valid_utf8(head + "\xC3\xA9" + tail));
    EXPECT_TRUE(is_valid_utf8(head + "\xF0\x9F\x98\x80" + tail));
    EXPECT_TRUE(is_valid_utf8(head + std::string(1, '\0') + tail));
    EXPECT_FALSE(is_valid_utf8(head + "\xFF" + tail));
    EXPECT_FALSE(is_valid_utf8(head + "\x80" + tail));
    EXPECT_FALSE(is_valid_utf8(head + "\xED\xA0\x80" + tail));  // a surrogate
    EXPECT_FALSE(is_valid_utf8(head + "\xE2\x82"));             // cut at the end
  }
}

TEST(Utf8, LowerAndTrim) {
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(trim("  \t hi there \xE3\x80\x80\n"), "hi there");
  EXPECT_EQ(trim(" \n "), "");
  // The end alone: what leads stays.
  EXPECT_EQ(trim_end("  hi there \xC2\xA0\xE3\x80\x80\n"), "  hi there");
  EXPECT_EQ(trim_end(" \n\xE2\x80\x83"), "");
  EXPECT_EQ(trim_end("x \x80"), "x \x80");
}

// Trimming from the end back gives what one scan from the start gives, around invalid bytes
// and cut sequences too: a seeded walk over pieces of space, text and broken UTF-8.
TEST(Utf8, TrimMatchesAForwardScan) {
  const auto forward = [](std::string_view s) {
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
      const CodePoint cp = code_point_at(s, i);
      if (cp.value < 0 || !u_isUWhiteSpace(cp.value)) {
        if (begin == s.size()) begin = i;
        end = i + cp.size;
      }
      i += cp.size;
    }
    return begin == s.size() ? std::string() : std::string(s.substr(begin, end - begin));
  };
  const std::vector<std::string> pieces = {
      " ", "\t", "\n", "\v", "\f", "\r", "\x1C", "\x1F", "a", "\xC3\xA9", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85", "\xC2\xA0",
      "\x80", "\xBF\xBF", "\xFF", "\xE2\x80", "\xC2", "\xF0\x9F\x98\x80", "\xF0\x9F\x98", "\xED\xA0\x80"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int round = 0; round < 20'000; ++round) {
    std::string s;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    for (unsigned n = (state >> 60) % 8, k = 0; k < n; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      s += pieces[(state >> 33) % pieces.size()];
    }
    ASSERT_EQ(trim(s), forward(s)) << testing::PrintToString(s);
  }
  EXPECT_EQ(trim("x\xE3\x80\x80\xE3\x80\x80"), "x");
  EXPECT_EQ(trim("x \x80"), "x \x80");
  EXPECT_EQ(trim("\xBF\xBF\xBF\xBF \n"), "\xBF\xBF\xBF\xBF");
}

// Lowering that lengthens the text, letters outside the BMP, the root locale's dotted and
// dotless i, the final sigma, and bytes that are not UTF-8.
TEST(Utf8, LowerMapsFullyAndKeepsInvalidBytesAsReplacements) {
  std::string many_dotted, many_lowered;
  for (int i = 0; i < 50; ++i) {
    many_dotted += "\xC4\xB0";
    many_lowered += "i\xCC\x87";
  }
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"\xC4\xB0STANBUL", "i\xCC\x87stanbul"},                    // İ: i and a combining dot
           Case{many_dotted, many_lowered},                                // twice the UTF-16 it came in
           Case{"I\xC4\xB1", "i\xC4\xB1"},                                 // root, not Turkish: ı stays
           Case{"\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x"},                 // Deseret long I
           Case{"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ ends in ς
           Case{"\xC3\x89\xFF" "A", "\xC3\xA9\xEF\xBF\xBD" "a"},            // the stray byte as U+FFFD
       })
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  EXPECT_EQ(utf16_of("a\xC3\xA9\xF0\x9F\x98\x80\xFF"), std::u16string(u"a\u00E9\U0001F600\uFFFD"));
  EXPECT_EQ(utf16_of(""), std::u16string());
}

TEST(Utf8, DirectionControlsAreWrittenOut) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"+1 555 \u202E0100", "+1 555 [U+202E]0100"},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
       "[U+061C][U+200E][U+200F][U+202A][U+202B][U+202C][U+202D][U+2066][U+2067][U+2068][U+2069]"},
      // Letters of right-to-left scripts, other invisible marks and invalid bytes stay as they are.
      {"\u05E9\u05DC\u05D5\u05DD \u200B x", "\u05E9\u05DC\u05D5\u05DD \u200B x"},
      {std::string("a\xE2\x80") + "b", std::string("a\xE2\x80") + "b"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(with_visible_direction_controls(tc.in), tc.out) << tc.in;
}

TEST(Random, HexIdsHaveTheirLengthAndDiffer) {
  EXPECT_EQ(random_hex(8).size(), 16u);
  EXPECT_EQ(random_hex(32).size(), 64u);
  EXPECT_NE(random_hex(16), random_hex(16));
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(Random, UuidsAreVersionFourInTheirDashedForm) {
  for (int i = 0; i < 64; ++i) {
    const std::string id = random_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
  EXPECT_NE(random_uuid_v4(), random_uuid_v4());
}

TEST(Json, ParseErrorsAreSentences) {
  auto bad = parse_json("{oops", "settings file");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "The settings file is not valid JSON.");
  auto good = parse_ordered_json(R"({"b":1,"a":2})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(dump_json(*good), R"({"b":1,"a":2})");
  EXPECT_EQ(dump_json(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  test::TempDir dir;
  auto file = dir / "sub" / "shell.json";
  ASSERT_TRUE(write_file_atomic(file, "first", 0600).ok());
  ASSERT_TRUE(write_file_atomic(file, "second", 0600).ok());
  auto back = read_file(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(file.parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  auto limited = read_file_limited(file, 3);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message, "The file shell.json is larger than 3 bytes.");
  EXPECT_FALSE(read_file(dir / "missing").ok());
}

}  // namespace
}  // namespace qv
