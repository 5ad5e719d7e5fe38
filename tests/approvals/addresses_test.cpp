// The Google request input check and the card of a connector or MCP
// operation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/approvals/external.h"
#include "app/approvals/google_input.h"

namespace qv::approvals {
namespace {

// An empty error string stands for accepted input; the other rows hold the whole message, so a
// change of wording or of the field named fails the test.
TEST(GoogleInputCheck, RefusesWhatTheSchemaDoesNotAllow) {
  // The two levels differ on purpose: the outer object takes unknown fields, so extra passes,
  // while an item of tags is closed, so z is refused.
  const OrderedJson schema = OrderedJson::parse(R"({"required":["name"],"properties":{"name":{},"tags":{"items":{"required":["k"],
    "properties":{"k":{}},"additionalProperties":false}}},"additionalProperties":true})");
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a"})", ""},
      {R"({"name":"a","extra":1})", ""},
      {R"({"name":null})", "Missing required Google input field name. No request was sent."},
      {R"([1])", "Google request input must be an object. No request was sent."},
      {R"({"name":"a","tags":[{"k":1},{"j":2}]})", "Missing required Google input field k. No request was sent."},
      {R"({"name":"a","tags":[{"k":1,"z":0}]})", "Unsupported Google input field z. No request was sent."},
      // The first field given is the first judged.
      {R"({"name":"a","tags":[{"k":1,"zeta":0,"alpha":0}]})", "Unsupported Google input field zeta. No request was sent."},
  };
  for (const auto& c : cases) {
    // Success is mapped to an empty string, so one comparison covers both accepted and refused
    // rows.
    auto r = google_input_check(schema, OrderedJson::parse(c.input));
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.error) << c.input;
  }
  // Starting from one empty array, 200 wraps give 201 nested levels. The schema is a null value
  // with no rules, so the refusal comes from depth alone.
  OrderedJson deep = OrderedJson::array();
  for (int i = 0; i < 200; ++i) deep = OrderedJson::array({deep});
  auto r = google_input_check(OrderedJson(), deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Google request input is too deeply nested. No request was sent.");
}

TEST(ExternalCalls, TheCardNamesTheConnectionAndRedactsTheDetail) {
  // The token is masked only in detail; display and target keep the connection's name exactly as
  // given.
  const ApprovalAction a = external_call_action("notes --token=abc", "search", OrderedJson::object(), true);
  EXPECT_EQ(a.tool, "mcp");
  EXPECT_EQ(a.display, "MCP notes --token=abc / search");
  EXPECT_EQ(a.target, "notes --token=abc");
  EXPECT_EQ(a.target_kind, TargetKind::connection);
  EXPECT_EQ(a.detail, "notes --token=[redacted] · search");
  EXPECT_EQ(a.action_class, Class::network_write);
  EXPECT_TRUE(a.always_ask);
}

}  // namespace
}  // namespace qv::approvals
