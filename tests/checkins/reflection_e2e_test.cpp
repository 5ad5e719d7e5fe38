// Reflection through the real quonvelli binary and a scripted loopback provider: after a
// room run with enough new messages, the room's companion reads the conversation and a
// proposed wiki page waits for the person's review.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "app/companions/companions.h"
#include "app/core/sqlite.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

// Searches the raw request body, so a match depends on wording the program puts in its prompts;
// changing that wording means changing the handlers here.
bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// The stores find their folders through these two variables. Overriding them around f lets this
// process write to the same databases and settings as the program under test, and the override
// ends when f returns.
template <class F>
void in_home(const test::ProgramHome& home, F&& f) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  f();
}

TEST(ReflectionEndToEnd, ARoomRunProposesWhatItSettledAsAWikiPage) {
  FakeProvider peer;
  // The provider tells requests apart by their prompt, and the first match wins; anything else
  // gets a title. The reflection answer opens with "Sure." to show that the JSON is found inside
  // ordinary prose.
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "list only what it settled"))
      return FakeProvider::chat_completion(
          R"(Sure. {"items":[{"kind":"decision","text":"Ship the beta on Friday.","evidence":"ship the beta on Friday","by":"Quon"}]})");
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("Agreed, Friday it is.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  in_home(home, [] {
    settings::Settings s = settings::load_settings();
    // Written before the program starts, so it is in place when the program first reads its
    // settings.
    s.room_reflection = true;
    ASSERT_TRUE(settings::write_settings(s).ok());
  });
  auto started = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  ASSERT_TRUE(started.workspace);
  auto& workspace = *started.workspace;

  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"topic", "releases"}, {"memberIds", {"quon"}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  in_home(home, [&] {
    // Fifteen fillers and the sentence below make sixteen messages before the run, which then adds
    // the prompt and the answer. Posting them straight into the store avoids sixteen model turns.
    for (int i = 0; i < 15; ++i)
      ASSERT_TRUE(rooms::post_person_room_message(companions::CompanionsStore(), room_id, "earlier", std::nullopt, "Notes, part " + std::to_string(i)));
    // Holds the exact words the scripted answer gives as evidence, so the quote can be traced to a
    // message the person wrote.
    ASSERT_TRUE(rooms::post_person_room_message(companions::CompanionsStore(), room_id, "earlier", std::nullopt, "Then we ship the beta on Friday."));
  });

  const Json sent =
      workspace.call("room_send", {{"roomId", room_id}, {"prompt", "@Quon so we are agreed?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();

  std::optional<Json> changed;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Other events arrive on the same connection and are dropped. Each wait is at most a second, so
  // a quiet connection still comes back to check the deadline.
  while (!changed && std::chrono::steady_clock::now() < deadline) {
    auto event = workspace.next_event(1s);
    if (event && (*event)["event"] == "wiki-changed") changed = (*event)["payload"];
  }
  ASSERT_TRUE(changed) << "no wiki-changed event";
  EXPECT_EQ(*changed, 1);

  // The program is still running and owns this database, so the test opens its own connection,
  // read-only, and cannot change what it checks.
  auto db = Db::open(home.data() / "Quonvelli" / "wiki.db", DbOptions{.read_only = true});
  ASSERT_TRUE(db) << db.error().message;
  auto st = db->prepare("SELECT path, companion, summary, text FROM changes WHERE state='pending'");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0), "Rooms/lab.md");
  EXPECT_EQ(st->text(1), "quon");
  EXPECT_EQ(st->text(2), "Reflection: 1 item");
  const std::string text = st->text(3);
  // rfind with position 0 can match only at the start, so this asks whether the page begins with
  // that heading.
  EXPECT_EQ(text.rfind("# lab\n\nWhat this room settled", 0), 0u) << text;
  // The scripted answer named Quon as the speaker, yet the page says Person: the name comes from
  // the message that contains the quote, not from the model's claim.
  EXPECT_NE(text.find("- **Decision:** Ship the beta on Friday.\n  > ship the beta on Friday — Person\n"), std::string::npos)
      << text;
}

// Saves a companion directly in the home's store and returns the id given to it. A failed ASSERT
// leaves only the lambda, so the caller would then get an empty id along with the recorded
// failure.
std::string add_companion(const test::ProgramHome& home, const std::string& name) {
  std::string id;
  in_home(home, [&] {
    companions::CompanionSettings cs;
    cs.chat_provider = "custom";
    companions::Companion c;
    c.name = name;
    c.color = "#112233";
    c.theme = "fern";
    c.provider = "custom";
    c.model = "scripted-model";
    auto saved = companions::save_companion(companions::CompanionsStore(), c, cs);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    id = saved->id;
  });
  return id;
}

// The companion of the one pending wiki change, and its text; empty when there is none.
std::pair<std::string, std::string> pending_change(const test::ProgramHome& home) {
  // A database that cannot be opened and a missing row both give an empty pair, so the caller's
  // comparison with a companion id fails instead of reading a row that is not there.
  auto db = Db::open(home.data() / "Quonvelli" / "wiki.db", DbOptions{.read_only = true});
  if (!db) return {};
  auto st = db->prepare("SELECT companion, text FROM changes WHERE state='pending'");
  if (!st || !st->step().value_or(false)) return {};
  return {st->text(0), st->text(1)};
}

// Takes events off the window's queue until the named one arrives, for up to 30 seconds. Events
// passed over are gone, so a test waiting for two kinds must ask for them in the order they
// arrive.
bool heard(test::WsClient& window, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = window.next_event(1s);
    if (event && (*event)["event"] == name) return true;
  }
  return false;
}

// The same decision as in the first test, as bare JSON and with the right speaker, for tests that
// are about who reflects and when.
FakeReply settled_items(const test::RecordedRequest&) {
  return FakeProvider::chat_completion(
      R"({"items":[{"kind":"decision","text":"Ship the beta on Friday.","evidence":"ship the beta on Friday","by":"Person"}]})");
}

// A run answered in a thread reflects on the room's top-level conversation, and the room's
// first member reflects, not the one who answered.
TEST(ReflectionEndToEnd, AThreadRunReflectsOnTheRoomThroughItsFirstMember) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "list only what it settled")) return settled_items(r);
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("Agreed, Friday it is.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  in_home(home, [] {
    settings::Settings s = settings::load_settings();
    s.room_reflection = true;
    ASSERT_TRUE(settings::write_settings(s).ok());
  });
  const std::string helper = add_companion(home, "Helper");
  auto started = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  ASSERT_TRUE(started.workspace);
  auto& workspace = *started.workspace;
  // The order of memberIds matters: the helper comes first and quon second, while the prompt below
  // addresses quon. The one who answers and the one who reflects are thus different companions.
  const Json saved = workspace.call(
      "room_save", {{"room", {{"name", "lab"}, {"topic", "releases"}, {"memberIds", {helper, "quon"}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  std::string parent;
  in_home(home, [&] {
    for (int i = 0; i < 15; ++i)
      ASSERT_TRUE(rooms::post_person_room_message(companions::CompanionsStore(), room_id, "earlier", std::nullopt,
                                                  "Notes, part " + std::to_string(i)));
    auto last = rooms::post_person_room_message(companions::CompanionsStore(), room_id, "earlier", std::nullopt,
                                                "Then we ship the beta on Friday.");
    ASSERT_TRUE(last);
    // The last message becomes the parent of the run, so the prompt opens a thread under it while
    // the sixteen notes stay in the main conversation.
    parent = last->id;
  });

  const Json sent = workspace.call(
      "room_send", {{"roomId", room_id}, {"prompt", "@Quon so we are agreed?"}, {"parentId", parent}, {"context", nullptr}},
      60s);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  ASSERT_TRUE(heard(workspace, "wiki-changed"));
  const auto [companion, text] = pending_change(home);
  // Quon gave the answer, so the helper's id here can come only from the order of the members.
  EXPECT_EQ(companion, helper);
  // The quoted sentence was posted outside the thread's own exchange, which shows that the
  // reflection read the room's conversation.
  EXPECT_NE(text.find("> ship the beta on Friday — Person\n"), std::string::npos) << text;
}

// A group run the person stops does not reflect; one that ends reflects through the lead,
// though another member spoke last.
TEST(ReflectionEndToEnd, AStoppedGroupRunDoesNotReflectAndAnEndedOneReflectsThroughTheLead) {
  FakeProvider peer;
  // Atomic because the provider's handler changes it while the test's thread waits for its value.
  std::atomic<int> member_turns{0};
  peer.set_handler([&](const test::RecordedRequest& r) {
    if (has(r, "list only what it settled")) return settled_items(r);
    if (has(r, "speaking in the Quonvelli group")) {
      auto reply = FakeProvider::chat_completion("Friday works.\nStatus: done");
      // The lead answers first; the next member is still writing when the person stops.
      if (member_turns.fetch_add(1) == 1) reply.stall_before_head = 30s;
      return reply;
    }
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  in_home(home, [] {
    settings::Settings s = settings::load_settings();
    s.room_reflection = true;
    ASSERT_TRUE(settings::write_settings(s).ok());
  });
  const std::string ada = add_companion(home, "Ada");
  auto started = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  ASSERT_TRUE(started.workspace);
  auto& workspace = *started.workspace;
  // Quon leads and sorts first, Ada follows, so Ada speaks last in a round and the lead differs
  // from the last speaker.
  const Json saved = workspace.call(
      "companion_group_save",
      {{"group", {{"name", "Planners"}, {"mode", "standup"},
                  {"members", {{{"companionId", "quon"}, {"role", "lead"}, {"sort", 1}}, {{"companionId", ada}, {"sort", 2}}}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string group_id = saved["ok"]["id"];
  in_home(home, [&] {
    for (int i = 0; i < 15; ++i)
      ASSERT_TRUE(rooms::append_user_group_message(companions::CompanionsStore(), group_id, "earlier",
                                                   "Notes, part " + std::to_string(i), std::nullopt));
    ASSERT_TRUE(rooms::append_user_group_message(companions::CompanionsStore(), group_id, "earlier",
                                                 "Then we ship the beta on Friday.", std::nullopt));
  });
  // Lists the conversations the reflection has recorded. It opens the database anew at each call,
  // so it sees what the program has written since the last one.
  const auto marks = [&] {
    std::vector<std::string> out;
    auto db = Db::open(home.data() / "Quonvelli" / "companions.db", DbOptions{.read_only = true});
    if (!db) return out;
    auto st = db->prepare("SELECT source FROM reflection_marks");
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  };

  // A second connection under the same window name is needed because the first is taken up by the
  // send until the run ends.
  auto stopper = started.program->connect("workspace");
  ASSERT_TRUE(stopper);
  // The send blocks until the run is over, so it goes to its own thread and leaves this one free
  // to stop it. The future also waits for that thread when the test returns early.
  auto stopped = std::async(std::launch::async, [&] {
    return workspace.call("companion_group_send", {{"groupId", group_id}, {"prompt", "Friday?"}}, 60s);
  });
  // A count of 2 means the lead has answered and the next member's request has reached the
  // provider, where it stalls. Stopping earlier could catch the run before anyone had spoken.
  ASSERT_TRUE(test::eventually([&] { return member_turns.load() == 2; }, 20s));
  ASSERT_TRUE(stopper->call("companion_group_stop", {{"groupId", group_id}}).contains("ok"));
  const Json first = stopped.get();
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // Confirms that the run really ended through the stop; otherwise the empty marks checked next
  // would prove nothing about stopped runs.
  ASSERT_EQ(first["ok"]["messages"].back()["text"], "Stopped by you.") << first.dump();
  EXPECT_TRUE(marks().empty()) << "the stopped run was offered to the reflection";

  const Json second = workspace.call("companion_group_send", {{"groupId", group_id}, {"prompt", "So Friday?"}}, 60s);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  // Read without waiting, so the mark has to be stored by the time the send answers. The single
  // entry also shows that the stopped run added none afterwards.
  EXPECT_EQ(marks(), std::vector<std::string>{"group:" + group_id});
  ASSERT_TRUE(heard(workspace, "wiki-changed"));
  const auto [companion, text] = pending_change(home);
  // The lead's id, though Ada's turn came after the lead's in the run.
  EXPECT_EQ(companion, "quon");
  EXPECT_NE(text.find("> ship the beta on Friday — Person\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
