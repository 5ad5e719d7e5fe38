// Side tasks of a conversation through the real quonvelli binary: a composed message of two
// requests becomes two tasks on child threads of the conversation, each turn told why it
// runs apart, and both results come back into the conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Part of the text a split task finds in its system prompt; a fragment is enough, as it is
// searched for and not compared whole.
constexpr std::string_view kNote = "The app split it and started one task per part";

// The first user text of a chat-completions request and whether its system text holds the note.
std::pair<std::string, bool> task_turn(const test::RecordedRequest& request) {
  const test::SentTurn sent = test::sent_turn(request);
  return {sent.user, sent.system.find(kNote) != std::string::npos};
}

TEST(ParallelTurnsEndToEnd, ASplitMessageRunsAsTasksOnChildThreadsAndReportsBack) {
  test::FakeProvider peer;
  // One handler plays every model role and tells the requests apart by their bodies. The split
  // request is tested first, since it too carries the person's words.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("You split a chat message into independent tasks.") != std::string::npos)
      return test::FakeProvider::chat_completion(
          "{\"tasks\":[\"Book a table for two\",\"Call my mom\"],\"note\":\"Started both.\"}");
    // The closing quote and brace tie the match to a message that ends with these words. The
    // composed message goes on with "and call my mom", so it does not match here, and its small
    // "c" keeps it from the next test.
    if (request.body.find("Book a table for two\"}") != std::string::npos)
      return test::FakeProvider::chat_completion("Table booked for eight.");
    if (request.body.find("Call my mom\"}") != std::string::npos)
      return test::FakeProvider::chat_completion("Mom says hi.");
    return test::FakeProvider::chat_completion("Whole answer.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.workspace);
  auto& program = *keyed.program;
  auto& workspace = keyed.workspace;

  const Json out = workspace->call(
      "chat_submit", {{"query", "Book a table for two and call my mom"}, {"context", nullptr}, {"companionId", "quon"}});
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  // This answer reports the hand-off, not the results, so the test has to follow the tasks through
  // events from here on.
  EXPECT_EQ(out["ok"]["outcome"], "delegated");

  // Every task as the windows last heard of it, by id.
  std::map<std::string, Json> tasks;
  auto all_completed = [&] {
    // The size test comes first: without it an empty map, or one task finishing before the other
    // is heard of, would count as all completed.
    if (tasks.size() != 2) return false;
    for (const auto& [id, t] : tasks)
      if (t["status"] != "completed") return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each wait for an event lasts at most a second, so the loop gets back to the deadline even when
  // no event arrives.
  while (!all_completed() && std::chrono::steady_clock::now() < deadline) {
    auto event = workspace->next_event(1s);
    // A task is announced again at each change; storing by id overwrites the earlier state, so the
    // map holds two entries however many events come.
    if (event && (*event)["event"] == "background-task-changed")
      tasks[(*event)["payload"]["task"]["id"]] = (*event)["payload"]["task"];
  }
  ASSERT_TRUE(all_completed()) << Json(tasks).dump();

  const std::regex child("quon:conversation#parallel:[0-9a-f]{32}");
  std::string conversation;
  for (const auto& [id, t] : tasks) {
    EXPECT_TRUE(std::regex_match(t["childKey"].get<std::string>(), child)) << t.dump();
    EXPECT_EQ(t["parentKey"], "quon:conversation");
    EXPECT_EQ(t["acknowledgment"], "Started in parallel.");
    // The first task sets the conversation id that the second is compared with; the parent's id is
    // not known here beforehand.
    if (conversation.empty()) conversation = t["conversationId"];
    EXPECT_EQ(t["conversationId"], conversation);
  }
  // Taking the second entry is valid because the assertion above has already required exactly two
  // tasks.
  EXPECT_NE(tasks.begin()->second["childKey"], std::next(tasks.begin())->second["childKey"]);

  std::map<std::string, bool> told;
  for (const auto& r : peer.requests()) {
    auto [person, noted] = task_turn(r);
    // A task may send several requests. One with the note is enough, and a later one without it
    // does not clear the flag. Other requests, such as the split itself, are passed over.
    if (person == "Book a table for two" || person == "Call my mom") told[person] = told[person] || noted;
  }
  // Comparing whole maps also demands that each task reached the provider at all, since a person's
  // text that was never sent would have no entry.
  EXPECT_EQ(told, (std::map<std::string, bool>{{"Book a table for two", true}, {"Call my mom", true}}));

  // Both results are in the conversation's history.
  ASSERT_TRUE(test::eventually(
      [&] {
        // A task can be completed before its report is stored in the conversation, so the history
        // is fetched anew on each try.
        const Json history = workspace->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
        const std::string text = history.dump();
        return text.find("Table booked for eight.") != std::string::npos && text.find("Mom says hi.") != std::string::npos;
      },
      20s))
      << workspace->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
