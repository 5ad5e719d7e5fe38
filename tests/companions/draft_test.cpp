// A model's drafted persona read into the companion editor's draft: every field cleaned,
// malformed replies refused with their sentences.
#include <gtest/gtest.h>

#include "app/companions/draft.h"

namespace qv::companions {
namespace {

struct DraftCase {
  // Printed with a failed check, so one table can hold many replies and still show which of them
  // went wrong.
  std::string name;
  std::string reply;
  std::string error;  // empty: read
};

// The cases separate two refusals. A reply is unreadable when no JSON object can be parsed out of
// it, and incomplete when the object parses but the name or instructions are absent, not text, or
// blank after cleaning. In the "brace before" case the text from the first brace to the last
// closing one is "{ oops }", which is not JSON.
TEST(CompanionDraft, MalformedRepliesAreRefused) {
  const std::vector<DraftCase> cases = {
      {"no object", "I cannot help with that.", std::string(kDraftUnreadable)},
      {"brace before", "{ oops } then {\"name\":\"A\",\"instructions\":\"x\"", std::string(kDraftUnreadable)},
      {"close before open", "} {", std::string(kDraftUnreadable)},
      {"array inside braces", "{[1]}", std::string(kDraftUnreadable)},
      {"no name", R"({"instructions":"Be kind."})", std::string(kDraftIncomplete)},
      {"control-only name", "{\"name\":\"\\u0001\\t \",\"instructions\":\"Be kind.\"}", std::string(kDraftIncomplete)},
      {"instructions not text", R"({"name":"Ada","instructions":["a"]})", std::string(kDraftIncomplete)},
      {"blank instructions", R"({"name":"Ada","instructions":"  \n "})", std::string(kDraftIncomplete)},
      {"fenced", "Here:\n```json\n{\"name\":\"Ada\",\"instructions\":\"Be kind.\"}\n```", ""},
      {"prose around", "Sure! {\"name\":\"Ada\",\"instructions\":\"Be kind.\"} Enjoy.", ""},
      {"nested too deeply to read",
       R"({"name":"Ada","instructions":"Be kind.","tags":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       std::string(kDraftUnreadable)},
  };
  for (const auto& c : cases) {
    auto draft = read_companion_draft(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(draft.ok()) << c.name << ": " << (draft.ok() ? "" : draft.error().message);
    } else {
      // ASSERT ends the test here, since a draft that was read has no error for the next line to
      // compare.
      ASSERT_FALSE(draft.ok()) << c.name;
      EXPECT_EQ(draft.error().message, c.error) << c.name;
    }
  }
}

// The name is cut to 40 characters after the control character and outer spaces go. Role loses its
// line feed, while instructions keep theirs and lose only the tab. Tags are lowercased and
// stripped, the number 5 is skipped, and "fourth" falls past the limit of three.
TEST(CompanionDraft, FieldsAreCleanedAndKeyedInOrder) {
  auto draft = read_companion_draft(
      R"({"name":"  Ada\u0007 Lovelace Extraordinaire The Third Of Many Names ","role":"Reads\nmail",)"
      R"("instructions":"Line one\n\tLine two","color":"#a1b2c3","mcpTools":"yes","codingTools":true,)"
      R"("tags":["Deep Work","e-mail!",5,"x","fourth"]})");
  ASSERT_TRUE(draft.ok()) << draft.error().message;
  // Comparing the dumped text pins the key order as well as the values. Expression, skin and
  // computerUse are absent from the reply and still appear, and the non-boolean "yes" for mcpTools
  // comes out as true.
  EXPECT_EQ(draft->dump(),
            R"({"name":"Ada Lovelace Extraordinaire The Third Of","role":"Readsmail","instructions":"Line one\nLine two",)"
            R"("expression":"surprised","skin":"quon","color":"#A1B2C3","codingTools":true,"mcpTools":true,)"
            R"("computerUse":false,"tags":["deepwork","e-mail","x"]})");
}

TEST(CompanionDraft, ColoursOtherThanSixHexDigitsFallBack) {
  for (const std::string colour : {"#abc", "purple", "#12345g", ""}) {
    auto draft = read_companion_draft(R"({"name":"A","instructions":"x","color":")" + colour + R"(","mcpTools":false})");
    ASSERT_TRUE(draft.ok());
    EXPECT_EQ((*draft)["color"], kDefaultDraftColor) << colour;
    // A real boolean false is kept, unlike the text "yes" above, which ends as true.
    EXPECT_EQ((*draft)["mcpTools"], false);
  }
}

TEST(CompanionDraft, TheDescriptionIsCheckedAndCut) {
  // Length is judged after trimming: three characters are refused here and the four of "abcd"
  // below pass.
  EXPECT_FALSE(draft_request_text("  abc  ").ok());
  EXPECT_EQ(draft_request_text("  abc  ").error().message, kDraftTooShort);
  EXPECT_EQ(*draft_request_text(" abcd "), "<description>\nabcd\n</description>");
  auto long_one = draft_request_text(std::string(5'000, 'd'));
  ASSERT_TRUE(long_one.ok());
  // The cut to 2,000 applies to the description alone, so the closing tag survives.
  EXPECT_EQ(*long_one, "<description>\n" + std::string(2'000, 'd') + "\n</description>");
  // The limit counts kept characters: the tab is dropped first, then a, b and the line feed use up
  // the three.
  EXPECT_EQ(clean_draft_instructions("a\tb\nc", 3), "ab\n");
}

}  // namespace
}  // namespace qv::companions
