// The skill tools as a family: the catalogue it offers, its runs by the tool called, and the
// events a workshop answer gives.
#include "app/skills/tool_family.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/chat/chat.h"
#include "app/skills/store.h"
#include "app/skills/workshop.h"
#include "app/tools/dispatch.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::skills {
namespace {

// Drops the payloads and keeps the order in which the events were sent, so a comparison with this
// list checks the order too.
std::vector<std::string> names_of(const test::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : sink.events) out.push_back(name);
  return out;
}

// Feeds ready-made answers to announce_workshop_answer without running the tool, so the events
// depend on nothing but the action, the answer and the companion in the context.
TEST(SkillWorkshopEvents, AnnouncesWhatItLearned) {
  test::RecordingSink sink;
  tools::TurnToolContext context;
  context.companion_id = "quon";
  context.events = &sink;
  // A null learned stands for a case without a skills-learned event; its payload check is skipped.
  struct Case {
    std::string action;
    OrderedJson answer;
    std::vector<std::string> events;
    Json learned;
  };
  // The third case separates the two inputs: its answer holds both created A and updated B, yet
  // the action is patch. The name comes from created, while the action decides that it goes into
  // the updated list, hence "updated":["A"]. A view changes nothing and sends no event, and a
  // delete sends the change alone.
  const std::vector<Case> cases = {
      {"create", OrderedJson::parse(R"({"created":{"name":"Sum"}})"), {"skills-changed", "skills-learned"},
       Json::parse(R"({"companionId":"quon","created":["Sum"],"updated":[]})")},
      {"patch", OrderedJson::parse(R"({"updated":{"name":"Sum"}})"), {"skills-changed", "skills-learned"},
       Json::parse(R"({"companionId":"quon","created":[],"updated":["Sum"]})")},
      {"patch", OrderedJson::parse(R"({"created":{"name":"A"},"updated":{"name":"B"}})"),
       {"skills-changed", "skills-learned"}, Json::parse(R"({"companionId":"quon","created":[],"updated":["A"]})")},
      {"view", OrderedJson::parse(R"({"skill":{}})"), {}, nullptr},
      {"delete", OrderedJson::parse(R"({"deleted":"Sum"})"), {"skills-changed"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.answer.dump());
    // One sink serves all the cases, so events of the case before would otherwise be counted
    // again.
    sink.events.clear();
    tools::ToolCallInput call;
    call.name = "skill_workshop";
    call.arguments = OrderedJson{{"action", c.action}};
    call.context = &context;
    announce_workshop_answer(call, c.answer);
    EXPECT_EQ(names_of(sink), c.events);
    if (!c.learned.is_null()) {
      ASSERT_EQ(sink.events.size(), 2u);
      // Index 1 is skills-learned, since skills-changed goes out first.
      EXPECT_EQ(sink.events[1].second, c.learned);
    }
  }
}

class SkillFamily : public ::testing::Test {
 protected:
  // Starts the coroutine on the runtime and blocks in get() until it ends, so the local call
  // outlives its use by the coroutine. An exception thrown inside comes out of get() in the test's
  // own thread.
  tools::ToolResult run(const std::string& name, OrderedJson arguments) {
    tools::ToolCallInput call;
    call.name = name;
    call.arguments = std::move(arguments);
    call.conversation_id = "conv-1";
    call.context = &context;
    return asio::co_spawn(rt.executor(), family->execute(call), asio::use_future).get();
  }

  test::TempAppDirs dirs;
  // Declared before family, which is built from it. Destruction runs in reverse, so the runtime
  // goes before the family and the family before the library.
  SkillLibrary library;
  std::unique_ptr<extension::ToolFamily> family = skill_tool_family(library, std::make_shared<chat::Chat>(std::nullopt), nullptr);
  AsyncRuntime rt{1, 1};
  test::RecordingSink sink;
  tools::TurnToolContext context;
};

TEST_F(SkillFamily, OffersTheCatalogueAndRunsEachToolItOffered) {
  auto list = std::make_shared<tools::ToolList>();
  family->offer(*list, extension::TurnOffer{.companion_id = "c1"});
  EXPECT_EQ(list->names(), std::vector<std::string>{"skill_workshop"});
  EXPECT_EQ(tools::find_tool(*list, "skill_workshop")->family, family.get());

  // Has to be set before the first run, because run passes this context along. The list is shared
  // and not copied, so the tool that the second offer adds reaches later runs without setting it
  // again.
  context.companion_id = "c1";
  context.events = &sink;
  context.tools = list;
  const std::string content = "---\nname: sum\ndescription: Use when adding.\n---\nAdd them.\n";
  auto created = run("skill_workshop", OrderedJson{{"action", "create"}, {"content", content}});
  EXPECT_EQ(OrderedJson::parse(created.text)["created"]["name"], "sum") << created.text;
  EXPECT_EQ(names_of(sink), (std::vector<std::string>{"skills-changed", "skills-learned"}));
  sink.events.clear();
  // An unknown action comes back as ordinary result text that holds an error, and it sends no
  // events.
  EXPECT_EQ(run("skill_workshop", OrderedJson{{"action", "fly"}}).text,
            R"({"error":"Unknown skill_workshop action fly. Use list, view, create, patch or delete."})");
  EXPECT_TRUE(sink.events.empty());

  // With a skill in the catalogue the read is offered, and reads the turn's copy.
  family->offer(*list, extension::TurnOffer{.companion_id = "c1"});
  // The second offer goes into the same list and leaves skill_workshop there once.
  EXPECT_EQ(list->names(), (std::vector<std::string>{"skill_workshop", "skill_read"}));
  ASSERT_EQ(list->skill_entries.size(), 1u);
  const std::string id = list->skill_entries[0]["id"];
  auto read = OrderedJson::parse(run("skill_read", OrderedJson{{"id", id}}).text);
  EXPECT_NE(read.dump().find("Add them."), std::string::npos) << read.dump();
}

}  // namespace
}  // namespace qv::skills
