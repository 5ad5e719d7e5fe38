// The review of companions' memory through the real quonvelli binary: the workspace lists
// what waits, keeps an entry with a corrected text and hears the pending count.
#include <gtest/gtest.h>

#include <string>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Follows one entry through the running program: two facts wait, the island is refused the list,
// and the workspace keeps one of them with a new text. The entry is then read back to see what was
// stored.
TEST(MemoryReviewEndToEnd, TheWorkspaceKeepsAPendingFact) {
  test::FakeProvider peer;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback-review-1f2e3d4c", true);
  ASSERT_TRUE(started.island && started.workspace);
  {
    // Another writer of memory.db, as a capture in the "approve" mode would be.
    auto db = Db::open(home.memory_db());
    // The rows go in while the program is running, so the list below has to read them from the
    // database. This block creates no table and depends on memory_facts existing by now. The
    // connection closes at the end of the block, before the review begins.
    ASSERT_TRUE(db) << db.error().message;
    for (const char* text : {"Lives in Porto", "Has a cat"})
      ASSERT_TRUE(db->run("INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) "
                          "VALUES ('quon','c1',?1,'fact',5,5,'pending')",
                          text));
  }
  auto& workspace = *started.workspace;
  // The same command gives an error to the island and a list to the workspace, so the answer
  // depends on which window asks.
  EXPECT_EQ(started.island->call("memory_review_list").value("error", std::string()),
            "Only Settings or the Workspace can review memory.");

  // The ordered call keeps the keys as they were sent, which the comparison of key names below
  // depends on.
  const OrderedJson listed = workspace.call_ordered("memory_review_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed["ok"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "companionId", "text", "kind", "state", "updatedAt"}));
  // Both facts have the same time, so the test takes whichever comes first and does not assume
  // which text it holds.
  const std::int64_t id = listed["ok"][0]["id"];

  // The spaces are there on purpose: the text must be stored trimmed and with single spaces, as
  // "Lives in Faro".
  const Json kept = workspace.call("memory_review_set", {{"id", id}, {"state", "active"}, {"text", "  Lives  in Faro "}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  bool heard = false;
  // Other events may arrive first and are skipped. The loop ends without hearing anything once
  // next_event gives nothing within 10 seconds. The payload is 1 because one of the two facts
  // still waits.
  while (auto event = workspace.next_event(10s)) {
    if ((*event)["event"] != "memory-review-changed") continue;
    EXPECT_EQ((*event)["payload"], 1);
    heard = true;
    break;
  }
  EXPECT_TRUE(heard);
  const Json after = workspace.call("memory_review_list");
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  // Without this flag, a list that no longer held the entry would pass with no check made.
  bool found = false;
  for (const auto& e : after["ok"])
    if (e["id"] == id) {
      found = true;
      EXPECT_EQ(e["state"], "active");
      EXPECT_EQ(e["text"], "Lives in Faro");
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(workspace.call("memory_review_set", {{"id", id}, {"state", "maybe"}}).value("error", std::string()),
            "Choose keep or forget.");
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace std::chrono_literals;

// A turn teaches the companion a fact, the next turn's system text recalls it, and once the
// person forgets it the turn after that no longer does.
TEST(MemoryEndToEnd, ATurnsFactReachesTheNextTurnUntilThePersonForgetsIt) {
  test::FakeProvider peer;
  // Every request gets the same answer, so the test depends only on what the program sends, which
  // the provider records.
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback-capture-9a8b7c6d", true);
  ASSERT_TRUE(started.island && started.workspace);
  auto& island = *started.island;
  auto& workspace = *started.workspace;
  const std::string recalled = "Relevant past user statements for this companion follow.";
  // The body of the newest request, or an empty string when none has arrived. It must be read
  // right after a chat_send, before another request replaces it.
  auto last_body = [&peer] {
    auto requests = peer.requests();
    return requests.empty() ? std::string() : requests.back().body;
  };

  ASSERT_TRUE(island.call("chat_send", test::quon_chat_send_args("I work at the bakery"), 60s).contains("ok"));
  // This phrase introduces recalled facts, so its absence here proves that the later match comes
  // from what the first turn saved.
  EXPECT_EQ(last_body().find(recalled), std::string::npos) << "nothing was saved before the first turn";
  const Json listed = workspace.call("memory_review_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // Set only when the entry is already active, so the test also proves that the fact was saved
  // without waiting for a review.
  std::optional<std::int64_t> id;
  for (const auto& e : listed["ok"])
    if (e["text"] == "I work at the bakery" && e["state"] == "active" && e["companionId"] == "quon") id = e["id"];
  ASSERT_TRUE(id) << listed.dump();

  ASSERT_TRUE(island.call("chat_send", test::quon_chat_send_args("Which bakery do I work at?"), 60s).contains("ok"));
  const std::string body = last_body();
  EXPECT_NE(body.find(recalled), std::string::npos);
  // The sentence alone could also appear in the body as an earlier chat message. The bracket
  // before it and the conversation note after it belong to the recalled form.
  EXPECT_NE(body.find("] I work at the bakery (conversation "), std::string::npos);

  ASSERT_TRUE(workspace.call("memory_review_set", {{"id", *id}, {"state", "forgotten"}}).contains("ok"));
  ASSERT_TRUE(island.call("chat_send", test::quon_chat_send_args("Which bakery again?"), 60s).contains("ok"));
  // Searches for the recalled form again and not the bare sentence, because forgetting a fact does
  // not take the message out of the chat.
  EXPECT_EQ(last_body().find("I work at the bakery (conversation"), std::string::npos);
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
