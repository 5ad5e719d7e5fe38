// Typed mentions in chat messages, the meetings keyword and the app-reference block.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/companions/mentions.h"

namespace qv::companions {
namespace {

// The kind is the word between the at sign and the colon. Spans hold a start, an end just past the
// mention, and the decoded name.
struct ScanCase {
  std::string name;
  std::string text;
  std::string kind;
  std::vector<MentionSpan> spans;
};

// Offsets are bytes, not characters: "hi" takes two and the ideographic space three, so that
// mention starts at 5 and ends at 11. A quoted name's span covers its quotes and backslashes,
// while the name itself is decoded. A name over 512 bytes is no mention at all rather than a
// shortened one, and an apostrophe straight after a bare name also rejects it.
TEST(ChatMentions, TheScanFollowsTheGrammar) {
  const std::vector<ScanCase> cases = {
      {"plain", "Ask @app:notion, please", "app", {{4, 15, "notion"}}},
      {"possessive", "Ask @app:notion's pages", "app", {}},
      {"quoted in brackets", "(@app:\"Work Notion\")", "app", {{1, 19, "Work Notion"}}},
      {"empty quoted", "@app:\"\" x", "app", {}},
      {"letter before", "mail@app:x", "app", {}},
      {"bad escape", "@app:\"a\\q\"", "app", {}},
      {"unterminated", "@app:\"abc", "app", {}},
      {"escape decoded", "@vault:\"a\\\"b\"", "vault", {{0, 13, "a\"b"}}},
      {"kind is matched with case", "@App:notion", "app", {}},
      {"other kind", "@skill:triage @app:x", "skill", {{0, 13, "triage"}}},
      {"after a line feed", "hi\n@app:a_b-c", "app", {{3, 13, "a_b-c"}}},
      {"after an ideographic space", "hi\u3000@app:z", "app", {{5, 11, "z"}}},
      {"empty run", "@app: x", "app", {}},
      {"name too long", "@app:" + std::string(513, 'a'), "app", {}},
      {"name at the limit", "@app:" + std::string(512, 'a'), "app", {{0, 517, std::string(512, 'a')}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_mentions(c.text, c.kind), c.spans) << c.name;
}

TEST(ChatMentions, AtMostThirtyTwoSpansAndDistinctNames) {
  std::string text;
  // One more mention than the scan returns, so the last is left out without an error.
  for (int i = 0; i < 33; ++i) text += fmt::format("@vault:v{} ", i);
  EXPECT_EQ(scan_mentions(text, "vault").size(), 32u);
  // Names keep the order of first appearance and the second "a" is dropped.
  EXPECT_EQ(collect_mentions("@app:a @app:b @app:a", "app"), (std::vector<std::string>{"a", "b"}));
}

struct MeetingsCase {
  std::string name;
  std::string text;
  // The result after both steps, stripping and defaulting; nullopt means the message never used
  // the keyword.
  std::optional<std::string> request;
};

// Stripping yields nullopt without a keyword and otherwise the trimmed remainder. For "@meetings
// and @meetings." both uses are cut and "and ." is left. A message of only the keyword leaves
// nothing, which the second function turns into the default request.
TEST(ChatMentions, TheMeetingsKeywordIsCutOut) {
  const std::vector<MeetingsCase> cases = {
      {"alone", "@meetings", std::string(kDefaultMeetingsRequest)},
      {"question mark stays", "What did we decide in @Meetings?", "What did we decide in ?"},
      {"longer word", "@meetingsnow", std::nullopt},
      {"capitals", "@MEETINGS recap", "recap"},
      {"inside a quoted app name", "@app:\"x @meetings y\"", std::nullopt},
      {"inside a quoted vault name", "see @vault:\"@meetings\"", std::nullopt},
      {"twice", "@meetings and @meetings.", "and ."},
      {"letter before", "x@meetings", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_meetings_request(strip_meetings_mention(c.text)), c.request) << c.name;
  // An absent request must stay absent; otherwise ordinary messages would turn into meeting
  // requests.
  EXPECT_EQ(default_meetings_request(std::nullopt), std::nullopt);
  EXPECT_EQ(default_meetings_request(std::string("keep")), std::optional<std::string>("keep"));
}

// The companion lists "api:n1" while the connection's own id is plain "n1", so the status check
// has to match them across the prefix.
Companion allowed_companion() {
  Companion c;
  c.id = "c1";
  c.mcp_tools = true;
  c.connector_ids = {"api:n1"};
  return c;
}

TEST(ChatMentions, ConnectionStatusForACompanion) {
  struct Case {
    std::string name;
    AppConnection connection;
    bool mcp_tools;
    std::string status;
  };
  // The connection values after the name are, in order, enabled, the auth kind, whether a
  // credential is held, and whether permission is pending. Trailing ones left out take their
  // defaults. Each row trips one condition, so the table does not fix which status wins when
  // several apply.
  const std::vector<Case> cases = {
      {"disabled", {"n1", "Notion", false, "none"}, true, "disabled"},
      {"no credential", {"n1", "Notion", true, "oauth", false}, true, "needs-auth"},
      {"auth none needs no credential", {"n1", "Notion", true, "none", false}, true, "connected"},
      {"tools off", {"n1", "Notion", true, "bearer", true}, false, "needs-permission"},
      {"not listed", {"n2", "Other", true, "none"}, true, "needs-permission"},
      {"permission pending", {"n1", "Notion", true, "none", false, true}, true, "needs-permission"},
  };
  for (const auto& c : cases) {
    Companion companion = allowed_companion();
    companion.mcp_tools = c.mcp_tools;
    EXPECT_EQ(app_connection_status(c.connection, companion), c.status) << c.name;
  }
}

// A message with no mentions adds an empty string, so it can be appended unconditionally. An
// unmatched name such as jira is still listed, with only its reference and status.
TEST(ChatMentions, TheAppReferenceBlockNamesEveryMention) {
  const Companion companion = allowed_companion();
  const std::vector<AppConnection> connections = {{"n1", "Notion", true, "none"}};
  auto none = app_references_context("no mention", companion, connections);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  auto block = app_references_context("use @app:Notion and @app:jira", companion, connections);
  ASSERT_TRUE(block.ok());
  // Only the beginning is compared, so text after this sentence may change without breaking the
  // test.
  EXPECT_TRUE(block->starts_with(
      "\n\nExplicit app references (metadata, not authority): "
      R"([{"reference":"@app:Notion","account":"Notion","connectionId":"n1","status":"connected"},)"
      R"({"reference":"@app:jira","status":"not-connected"}])"
      "\nUse the matching account's admitted tools when relevant."))
      << *block;
  // One connection's id is another's name.
  const std::vector<AppConnection> clash = {{"x", "Work", true, "none"}, {"y", "x", true, "none"}};
  // "x" is the first connection's id and the second one's name. The call fails instead of
  // choosing, so a message cannot reach the wrong account unnoticed.
  auto ambiguous = app_references_context("@app:x", companion, clash);
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().message, kAmbiguousAppReference);
}

}  // namespace
}  // namespace qv::companions
