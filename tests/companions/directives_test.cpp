// Companion replies taken apart into body and directive lines, and at-sign mentions of
// discussion members.
#include <gtest/gtest.h>

#include "app/companions/directives.h"

namespace qv::companions {
namespace {

// One name is a single word and the other has a space, so matching has to cope with names of
// several words.
const std::vector<GroupMember> kMembers = {{"ada-1", "Ada", "lead", 0}, {"bo-2", "Bo Lin", "member", 1}};

// The cases fill these fields by position, so reordering them would silently shift the expected
// strings. An empty pair of braces means no value.
struct ReplyCase {
  std::string name;
  std::string reply;
  std::string audience, status, text, kind;
  std::optional<std::string> target, evidence, unblock;
};

// Directive lines leave the body even when their value is unusable, as with Carla, whom no member
// matches. A later line replaces an earlier one: partial followed by maybe falls back to done, and
// To: user followed by To: group ends at group.
TEST(ExchangeReply, DirectiveLinesAreTakenOutOfTheBody) {
  // Addressing a member, by a To line or by a mention at the start, makes the reply a question
  // with that member's id as target; the user or the group leaves it an answer. The Result text
  // serves as the body when only directives were sent. A first line that is bold throughout is
  // dropped as a heading, but one with a single bold word stays.
  const std::vector<ReplyCase> cases = {
      {"plain", "  Just an answer.\n", "group", "done", "Just an answer.", "answer", {}, {}, {}},
      {"status in capitals", "Body\nSTATUS: Blocked", "group", "blocked", "Body", "answer", {}, {}, {}},
      {"unknown status resets", "Body\nstatus: partial\nStatus: maybe", "group", "done", "Body", "answer", {}, {}, {}},
      {"evidence none", "Body\nEvidence: NoNe\nEvidence:", "group", "done", "Body", "answer", {}, {}, {}},
      {"evidence and unblock", "Body\nEvidence: test.log\nUnblock: a key", "group", "done", "Body", "answer", {},
       "test.log", "a key"},
      {"to a member by name", "Body\nTo: @ada", "member", "done", "Body", "question", "ada-1", {}, {}},
      {"to a member by quoted name", "Body\nto: \"bo lin\"", "member", "done", "Body", "question", "bo-2", {}, {}},
      {"to a member by id", "Body\nTo: bo-2", "member", "done", "Body", "question", "bo-2", {}, {}},
      {"to nobody known", "Body\nTo: Carla", "group", "done", "Body", "answer", {}, {}, {}},
      {"to the user", "Body\nTo: The User", "user", "done", "Body", "answer", {}, {}, {}},
      {"only directives with result", "Status: done\nResult: All fine.", "group", "done", "All fine.", "answer", {},
       {}, {}},
      {"only directives", "Status: done", "group", "done", "No answer text.", "answer", {}, {}, {}},
      {"bold heading dropped", "**My view**\nLine two", "group", "done", "Line two", "answer", {}, {}, {}},
      {"bold word kept", "**My** view\nLine two", "group", "done", "**My** view\nLine two", "answer", {}, {}, {}},
      {"leading mention asks a member", "@Bo Lin, what do you think?", "member", "done",
       "@Bo Lin, what do you think?", "question", "bo-2", {}, {}},
      {"carriage returns", "Body line\r\nStatus: partial\r\n", "group", "partial", "Body line", "answer", {}, {}, {}},
      {"last to wins", "Body\nTo: user\nTo: group", "group", "done", "Body", "answer", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto d = parse_exchange_reply(c.reply, kMembers);
    EXPECT_EQ(d.audience, c.audience) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.target, c.target) << c.name;
    EXPECT_EQ(d.evidence, c.evidence) << c.name;
    EXPECT_EQ(d.unblock, c.unblock) << c.name;
  }
}

// With nobody to match, the To line is still removed and the reply goes to the group.
TEST(ExchangeReply, ADirectiveLineWithoutMembersChangesNothing) {
  const auto d = parse_exchange_reply("Hi\nTo: Ada", {});
  EXPECT_EQ(d.audience, "group");
  EXPECT_EQ(d.text, "Hi");
}

struct MentionCase {
  std::string name;
  std::string text;
  std::vector<std::string> ids;
};

// The third member's name is only spaces. It is there for the last case, where a bare at-sign
// followed by a space must not match it.
TEST(GroupMentions, MembersNamedWithAnAtSignComeBackInMemberOrder) {
  const std::vector<GroupMember> members = {{"a", "Ada", "lead", 0}, {"b", "Bo Lin", "member", 1}, {"c", "  ", "", 2}};
  // Results follow the member list: the text names Bo Lin first, yet a comes before b. A member
  // named twice appears once. A letter before the at-sign, or a letter or hyphen right after the
  // name, prevents a match, while a comma, a closing parenthesis or the end of the text allows
  // one.
  const std::vector<MentionCase> cases = {
      {"none", "no at sign here", {}},
      {"member order", "@bo lin and @ADA", {"a", "b"}},
      {"twice and quoted", "@Ada @\"ada\"", {"a"}},
      {"in parentheses", "(@ada)", {"a"}},
      {"end of text", "ask @Ada", {"a"}},
      {"followed by comma", "@ada, hi", {"a"}},
      {"letter before", "x@ada", {}},
      {"longer name", "@adam", {}},
      {"hyphen after", "@ada-x", {}},
      {"blank name never matches", "@ hello", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mention_names(c.text, members), c.ids) << c.name;
  EXPECT_TRUE(mention_names("@ada", {}).empty());
}

// The remainder keeps its leading space, so callers trim it themselves. Text shorter than the
// prefix gives no value, and ö is not treated as o.
TEST(GroupMentions, PrefixesCompareOnlyAsciiCase) {
  EXPECT_EQ(strip_prefix_ignore_case("TO: Ada", "to:"), std::optional<std::string_view>(" Ada"));
  EXPECT_EQ(strip_prefix_ignore_case("to", "to:"), std::nullopt);
  EXPECT_EQ(strip_prefix_ignore_case("tö: x", "to:"), std::nullopt);
}

}  // namespace
}  // namespace qv::companions
