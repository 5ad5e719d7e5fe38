/*
 * Pins down the in-memory rules for a skill: how SKILL.md text is parsed, which resource paths are
 * allowed, how alike two skills are, and how a skill is written to and read from JSON. Inputs are
 * built as literal text, so byte limits and line endings are exact. The parser and path tests are
 * tables of input and expected outcome, while the similarity and record tests build Skill values
 * directly. Nothing is saved to a store here.
 */
#include <gtest/gtest.h>

#include "app/skills/bundle.h"

namespace qv::skills {
namespace {

// These texts are compared whole with the parser's error message, so rewording one in the parser
// means changing it here too.
constexpr std::string_view kFrontError = "Use a SKILL.md with name and description in YAML frontmatter.";
constexpr std::string_view kNameError =
    "Use a skill name with lowercase letters, digits and single hyphens (up to 64 characters).";
constexpr std::string_view kDescriptionError =
    "Provide a description (up to 1,024 bytes) and instructions below the frontmatter.";

// Both values go in verbatim, so quotes or an empty string from the caller reach the parser as
// part of the YAML. Line ends are LF only; cases that need CR LF or a malformed marker spell out
// the full text instead.
std::string md(std::string_view name, std::string_view description, std::string_view body = "Do the thing.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
         std::string(body) + "\n";
}

// A failing case may stop after error, since name and description are read only when error is
// empty.
struct ParseCase {
  std::string label;
  std::string text;
  std::string error;  // empty: parses
  std::string name = "";
  std::string description = "";
};

TEST(SkillMdGrammar, FixtureBundles) {
  const std::string padded = [] {
    std::string t = md("big", "A big one.");
    // The size so far includes the front matter and the final line end, so the total is exactly
    // 65536 bytes. The table also tries this text with one more byte, which fixes the limit as
    // inclusive.
    t += std::string(65536 - t.size(), 'x');
    return t;
  }();
  // Limits come in pairs, one value that just fits and one that is a byte too long: 64 and 65 for
  // the name, 1024 and 1025 for the description. Where two rules are broken at once the order of
  // checks matters: "Bad" with an empty description must report the name. The closing hyphens need
  // a line end of their own, so text that stops right after them is refused as bad front matter.
  const std::vector<ParseCase> cases = {
      {"bare name", md("triage", "Sort mail."), "", "triage", "Sort mail."},
      {"single quotes", md("'triage'", "Sort mail."), "", "triage", "Sort mail."},
      {"double quotes", md("\"triage\"", "\"Sort 'the' mail.\""), "", "triage", "Sort 'the' mail."},
      {"folded description", "---\nname: x\ndescription: >\n  first line\n  second line\n---\nBody\n", "", "x",
       "first line second line"},
      {"literal description joins with spaces", "---\nname: x\ndescription: |-\n  a\n  b\n---\nBody\n", "", "x", "a b"},
      {"other keys ignored", "---\nname: x\nlicense: MIT\nmetadata:\n  owner: me\ndescription: d\n---\nBody\n", "", "x",
       "d"},
      {"later key replaces", "---\nname: a\nname: b\ndescription: d\n---\nBody\n", "", "b", "d"},
      {"crlf line endings", "---\r\nname: x\r\ndescription: d\r\n---\r\nBody\r\n", "", "x", "d"},
      {"64-byte name", md(std::string(64, 'a'), "d"), "", std::string(64, 'a'), "d"},
      {"1024-byte description", md("x", std::string(1024, 'd')), "", "x", std::string(1024, 'd')},
      {"exactly 64 KB", padded, "", "big", "A big one."},
      {"one byte over 64 KB", padded + "x", "SKILL.md exceeds 64 KB."},
      {"byte-order mark first", "\xEF\xBB\xBF" + md("x", "d"), std::string(kFrontError)},
      {"space after opening hyphens", "--- \nname: x\ndescription: d\n---\nBody\n", std::string(kFrontError)},
      {"no closing line", "---\nname: x\ndescription: d\nBody\n", std::string(kFrontError)},
      {"closing line without line end", "---\nname: x\ndescription: d\n---", std::string(kFrontError)},
      {"empty front matter", "---\n---\nBody\n", std::string(kFrontError)},
      {"capital letter", md("Triage", "d"), std::string(kNameError)},
      {"space in name", md("my skill", "d"), std::string(kNameError)},
      {"leading hyphen", md("-x", "d"), std::string(kNameError)},
      {"trailing hyphen", md("x-", "d"), std::string(kNameError)},
      {"double hyphen", md("a--b", "d"), std::string(kNameError)},
      {"65-byte name", md(std::string(65, 'a'), "d"), std::string(kNameError)},
      {"missing name", "---\ndescription: d\n---\nBody\n", std::string(kNameError)},
      {"name checked before description", md("Bad", ""), std::string(kNameError)},
      {"1025-byte description", md("x", std::string(1025, 'd')), std::string(kDescriptionError)},
      {"no instructions", "---\nname: x\ndescription: d\n---\n  \n", std::string(kDescriptionError)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_skill_md(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next lines dereference the result; a case that
      // wrongly fails to parse ends the test with its label and message.
      ASSERT_TRUE(parsed) << c.label << ": " << parsed.error().message;
      EXPECT_EQ(parsed->name, c.name) << c.label;
      EXPECT_EQ(parsed->description, c.description) << c.label;
    } else {
      ASSERT_FALSE(parsed) << c.label;
      EXPECT_EQ(parsed.error().message, c.error) << c.label;
    }
  }
}

TEST(SkillMdGrammar, InstructionsAreTrimmedBody) {
  // The blank line and indent before the first step and the spaces and line ends after the last
  // one go, while the line break between the steps stays.
  auto parsed = parse_skill_md("---\nname: x\ndescription: d\n---\n\n  Step one.\nStep two.  \n\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->instructions, "Step one.\nStep two.");
}

TEST(SkillResourcePaths, Table) {
  // The limit is 240 bytes for the whole path. Empty, "." and ".." segments are refused, and a
  // leading dot is refused in a folder as well as in the file name. A colon or backslash is
  // refused too, since Windows reads them as a drive or a separator.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"notes.md", true},        {"scripts/run.sh", true},   {"a/b/c.txt", true},
      {std::string(240, 'a'), true}, {std::string(241, 'a'), false}, {"", false},
      {"/etc/passwd", false},    {"a//b", false},            {"a/", false},
      {".", false},              {"a/../b", false},          {"..", false},
      {".hidden", false},        {"a/.git/config", false},   {"c:notes", false},
      {"a\\b", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(is_valid_skill_resource_path(path), valid) << path;
}

// Sets just content and files and leaves the other fields at their defaults; tests that need an id
// or a name add it themselves.
Skill with_content(std::string content, std::map<std::string, std::string> files = {}) {
  Skill s;
  s.content = std::move(content);
  s.files = std::move(files);
  return s;
}

TEST(SkillSimilarity, LinesNotFrontMatter) {
  Skill a = with_content(md("one", "First.", "alpha\nbeta\ngamma"));
  // Same three lines as the first skill in another order, with beta twice and different front
  // matter. The full score shows that order, repeats, name and description carry no weight.
  Skill b = with_content(md("two", "Second.", "gamma\nalpha\nbeta\nbeta"));
  EXPECT_DOUBLE_EQ(skill_similarity(a, b), 1.0);
  Skill c = with_content(md("one", "First.", "alpha\nbeta\ndelta"));
  EXPECT_DOUBLE_EQ(skill_similarity(a, c), 0.5);  // 2 shared of 4
  Skill files_a = with_content(md("x", "d", "alpha"), {{"notes.md", "n1"}});
  Skill files_b = with_content(md("x", "d", "alpha"), {{"notes.md", "n2"}});
  EXPECT_DOUBLE_EQ(skill_similarity(files_a, files_b), 0.5);  // alpha, notes.md shared; n1, n2 not
  // CR LF content does not open with the marker, so its front matter counts as lines.
  Skill crlf = with_content("---\r\nname: one\r\ndescription: First.\r\n---\r\nalpha\r\nbeta\r\ngamma\r\n");
  EXPECT_LT(skill_similarity(a, crlf), 1.0);
  // With no lines on either side the shared count and the total are both zero, so this case must
  // be answered as equal and not by a division.
  EXPECT_DOUBLE_EQ(skill_similarity(with_content(""), with_content("---\n")), 1.0);
}

TEST(SkillSimilarity, LaterEqualNearDuplicateWins) {
  std::string nine;
  // Each line ends in a line break, so "extra" becomes a tenth line of the candidate. The other
  // two share 9 of those 10 lines, which gives 0.9. The md helper adds another line end after the
  // nine lines, so the score also needs empty lines to be left out: counting one would give 9 of
  // 11.
  for (int i = 0; i < 9; ++i) nine += "line " + std::to_string(i) + "\n";
  Skill candidate = with_content(md("c", "d", nine + "extra"));
  Skill first = with_content(md("a", "d", nine));
  first.id = "first";
  Skill second = with_content(md("b", "d", nine));
  second.id = "second";
  Skill far = with_content(md("z", "d", "unrelated"));
  // The hit points into the list it was found in, so the list must outlive it.
  const std::vector<Skill> existing{far, first, second};
  auto hit = find_near_duplicate_skill(candidate, existing);
  ASSERT_TRUE(hit);
  // Both score 0.9, so the tie goes to the one that comes later in the list.
  EXPECT_EQ(hit->skill->id, "second");
  EXPECT_DOUBLE_EQ(hit->similarity, 0.9);
  EXPECT_FALSE(find_near_duplicate_skill(candidate, {far}));
}

TEST(SkillRecord, DocumentRoundTripAndReadingRules) {
  // The files are listed b first, but the std::map sorts them, which is why a.txt leads in the
  // JSON text checked below.
  Skill s = with_content(md("x", "d"), {{"b.txt", "2"}, {"a.txt", "1"}});
  s.id = "0123456789abcdef0123456789abcdef";
  s.name = "x";
  s.description = "d";
  s.companion_ids = {"c1"};
  s.revision = 3;
  s.created_by = "agent";
  s.learned_at = 5;
  const std::string doc = dump_json(skill_to_json(s));
  // Text checks fix the key order: id comes first, and source and sourcePath come last, written as
  // null when unset and not left out.
  EXPECT_EQ(doc.substr(0, 7), "{\"id\":\"");
  EXPECT_NE(doc.find("\"files\":{\"a.txt\":\"1\",\"b.txt\":\"2\"}"), std::string::npos);
  EXPECT_NE(doc.find("\"source\":null,\"sourcePath\":null}"), std::string::npos);
  auto back = skill_from_document(doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  OrderedJson no_source = skill_to_json(s);
  // A missing source reads back as unset, whereas a missing revision, tried next, makes the whole
  // document unreadable.
  no_source.erase("source");
  auto read = skill_from_document(dump_json(no_source));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->source);

  OrderedJson no_revision = skill_to_json(s);
  no_revision.erase("revision");
  EXPECT_FALSE(skill_from_document(dump_json(no_revision)));
  // A repeated top-level key is refused, unlike in front matter, where the later one replaces the
  // earlier.
  EXPECT_FALSE(skill_from_document(R"({"id":"a","id":"b","name":"x","description":"d","content":"c","files":{},"enabled":true,"companionIds":[],"revision":1})"));
  EXPECT_FALSE(skill_from_document(R"({"id":"a","name":"x","description":"d","content":"c","files":{},"enabled":true,"companionIds":[],"revision":1,"learnedAt":-1})"));
  // Unknown keys are accepted, and the ban on repeats does not reach inside them. This document
  // also shows that createdBy and learnedAt may be absent, and that reading does not insist on a
  // 32-digit id.
  EXPECT_TRUE(skill_from_document(R"({"id":"a","name":"x","description":"d","content":"c","files":{},"enabled":true,"companionIds":[],"revision":1,"extra":{"id":1,"id":2}})"));
}

TEST(SkillRecord, NewIdsAreLowerHex) {
  const std::string id = new_skill_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(is_skill_id(id));
  // The alphabet is checked separately, so the lower-case rule does not depend on what is_skill_id
  // accepts.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(new_skill_id(), id);
}

}  // namespace
}  // namespace qv::skills
