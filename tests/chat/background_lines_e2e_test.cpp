// A conversation's open background tasks reach its companion's turn through the real
// quonvelli binary: each call of the turn names the queued, running, cancelling and paused
// tasks the conversation started, and none that ended or that a routine started.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "app/background/tasks.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs two turns through the program with a fake provider behind it, and between them writes rows
// straight into the background task table. The conversation id is read from the memory database
// first, because the rows must carry the id the program chose for itself. last_user_text then
// picks the turn's request out of those the provider recorded. The heading below must be absent
// from the first turn and must open the whole text of the second.
constexpr std::string_view kHead =
    "Background tasks in this conversation. Answer the user now, and use task_control when their message is about one "
    "of these. Do not start the same work again, and report a task's result only after it arrives:\n";

// The text of the last user message of the companion's turn that holds `asked`, "" for none.
std::string last_user_text(const test::FakeProvider& peer, std::string_view asked) {
  // Overwritten by each matching request, so a turn that makes several calls is judged by its last
  // one.
  std::string found;
  for (const auto& r : peer.requests()) {
    // Both tests run on the raw body, so `asked` must be text that JSON leaves unescaped. Requests
    // without a tools field, such as those for step lines, are not the companion's turn.
    if (r.body.find(asked) == std::string::npos || r.body.find("\"tools\"") == std::string::npos) continue;
    // With exceptions off, a body that does not parse becomes a discarded value, which is no
    // object and is skipped below.
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array()) continue;
    std::string text;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user") text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    found = text;
  }
  return found;
}

TEST(BackgroundLinesEndToEnd, ATurnIsToldOfItsConversationsOpenBackgroundTasks) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion("The photos are still being sorted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(started.island);
  auto& island = *started.island;
  const Json created = island.call("chat_conversation_new", {{"companionId", "quon"}, {"provider", "custom"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();

  const Json first = island.call("chat_send", test::quon_chat_send_args("Nothing runs yet, right?"), 60s);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(last_user_text(peer, "Nothing runs yet").find(kHead), std::string::npos);

  std::string conversation;
  {
    // Opened read-only because the program is running on this same database; the handle closes
    // with the block.
    auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
    ASSERT_TRUE(db) << db.error().message;
    auto st = db->prepare("SELECT session_id FROM conversation_active WHERE provider='quon:conversation'");
    ASSERT_TRUE(st);
    auto row = st->step();
    // The step can fail or find no row, so both the result and the flag inside it are checked.
    ASSERT_TRUE(row && *row);
    conversation = st->text(0);
  }
  ASSERT_FALSE(conversation.empty());
  {
    // The store takes no path, so this variable leads it to the program's data folder; it must
    // stay set while the store is used.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    background::TasksStore store;
    auto r = store.use([&](Db& db) -> Result<void> {
      const char* insert =
          "INSERT INTO background_tasks(id,companion_id,parent_key,conversation_id,child_key,title,prompt,"
          "acknowledgment,agent,status,created_at,updated_at,routine_id) VALUES "
          "(?1,'quon','quon:conversation',?2,'k',?3,'p','a','general',?4,?5,?5,?6)";
      // Five rows, of which two may show. t-done has ended, t-routine has a routine id and t-other
      // belongs to another conversation.
      for (const auto& [id, conv, title, status, at, routine] :
           {std::tuple{"t-old", conversation, "Sort the photos", "paused", 1, ""},
            std::tuple{"t-new", conversation, "Find a plumber", "running", 2, ""},
            std::tuple{"t-done", conversation, "Book the train", "completed", 3, ""},
            std::tuple{"t-routine", conversation, "Morning digest", "running", 4, "r1"},
            std::tuple{"t-other", std::string("another"), "Other work", "running", 5, ""}}) {
        // An empty string is stored as NULL, which marks a task no routine started; "r1" stays a
        // value.
        const std::optional<std::string> routine_id =
            *routine ? std::optional<std::string>(routine) : std::nullopt;
        if (auto ran = db.run(insert, id, conv, title, status, static_cast<std::int64_t>(at), routine_id); !ran)
          return ran;
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().message;
  }

  const Json second = island.call("chat_send", test::quon_chat_send_args("How are the photos coming along?"), 60s);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  // Comparing the whole text shows that the lines form a user message of their own after the
  // question, with the older task first and no newline at the end.
  EXPECT_EQ(last_user_text(peer, "How are the photos"),
            std::string(kHead) + "- t-old · paused · Sort the photos\n- t-new · running · Find a plumber");
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
