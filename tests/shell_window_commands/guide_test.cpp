// The app guide's lookup: exact keys after trimming, one answer form per outcome.
#include <gtest/gtest.h>

#include "app/shell/guide/guide.h"

namespace qv::shell::guide {
namespace {

// Compared as full text, so adding, renaming or reordering a topic means changing this line along
// with the enum in the tool declaration test.
constexpr std::string_view kUnknown =
    "Unknown topic. Use one of: overview, setup, chat, coding-agents, apps, reach, troubleshooting.";

TEST(AppGuide, KnownTopicsAnswerTheirTrimmedTextWithThePlatform) {
  // Walks the live table, so a new topic is held to these rules without a change here.
  for (const auto& topic : guide_topics()) {
    OrderedJson answer = app_guide_topic(Json{{"topic", std::string(topic.key)}});
    // Stops the test unless there are three keys, because the iterator steps below would otherwise
    // run past the end.
    ASSERT_EQ(answer.size(), 3u);
    auto it = answer.begin();
    EXPECT_EQ(it.key(), "topic");
    EXPECT_EQ((++it).key(), "platform");
    EXPECT_EQ((++it).key(), "content");
    EXPECT_EQ(answer["topic"], topic.key);
    EXPECT_EQ(answer["platform"], "linux");
    std::string content = answer["content"];
    EXPECT_TRUE(content.starts_with("# ")) << topic.key;
    EXPECT_NE(content.find("\n## "), std::string::npos) << topic.key;
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(content.back())));
    // Both bounds are strict and count bytes, not characters: 2001 to 4199 pass.
    EXPECT_GT(content.size(), 2000u) << topic.key;
    EXPECT_LT(content.size(), 4200u) << topic.key;
  }
}

TEST(AppGuide, LookupTrimsButKeepsCase) {
  EXPECT_EQ(app_guide_topic(Json{{"topic", "  chat \n"}})["topic"], "chat");
  // Comparing dumps shows that nothing but the error key is present.
  EXPECT_EQ(app_guide_topic(Json{{"topic", "Chat"}}).dump(), (OrderedJson{{"error", kUnknown}}).dump());
  EXPECT_EQ(app_guide_topic(Json{{"topic", "cha"}})["error"], kUnknown);
}

TEST(AppGuide, AnythingElseListsTheTopicsInOrder) {
  // Covers a missing key, a number as topic, a bare string, null, an array and a wrong key. All
  // must give the same single error, not an exception.
  for (const Json& input : {Json::object(), Json{{"topic", 3}}, Json("chat"), Json(nullptr), Json::array({"chat"}),
                            Json{{"subject", "chat"}}}) {
    OrderedJson answer = app_guide_topic(input);
    ASSERT_EQ(answer.size(), 1u) << input.dump();
    EXPECT_EQ(answer["error"], kUnknown) << input.dump();
  }
}

TEST(AppGuide, TheSameInputAlwaysGivesTheSameAnswer) {
  EXPECT_EQ(app_guide_topic(Json{{"topic", "apps"}}).dump(), app_guide_topic(Json{{"topic", "apps"}}).dump());
}

TEST(AppGuide, TheToolDeclarationListsEveryTopic) {
  OrderedJson tool = *guide_tool_definition();
  EXPECT_EQ(tool["name"], "quonvelli_guide");
  std::string description = tool["description"];
  EXPECT_TRUE(description.starts_with("Read the built-in guide to Quonvelli, the app you run in:"));
  EXPECT_NE(description.find("Topics \u2014 overview: What Quonvelli is, its surfaces and where each feature lives; "
                             "start here; setup: "),
            std::string::npos);
  EXPECT_TRUE(description.ends_with("troubleshooting: Logs, privacy, where data lives, and fixes for common problems."));
  // The dump is compared as text, so the order of the schema's keys and of the enum counts too.
  EXPECT_EQ(tool["input_schema"].dump(),
            R"({"type":"object","properties":{"topic":{"type":"string","enum":["overview","setup","chat",)"
            R"("coding-agents","apps","reach","troubleshooting"],"description":"Guide topic to read"}},)"
            R"("required":["topic"]})");
}

}  // namespace
}  // namespace qv::shell::guide
