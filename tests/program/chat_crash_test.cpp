// The real quonvelli binary killed outright around a chat turn: the chat store it leaves is
// whole, holds every message the window was told about, and runs on WAL, also when it was
// an older store on the rollback journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGatewayKey = "sk-loopback-5a4b3c2d1e0f99887766";

using Home = test::ProgramHome;

// The built-in companion on the custom gateway, which points at the loopback peer; the chat
// store is an older one on the rollback journal.
void seed_home(const Home& home, const test::FakeProvider& peer) {
  test::point_quon_at_gateway(home, peer.base_url());
  if (::testing::Test::HasFatalFailure()) return;
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());

  auto chat_store = memory::open_chat_store();
  ASSERT_TRUE(chat_store.ok()) << chat_store.error().message;
  ASSERT_TRUE(chat_store->exec("PRAGMA journal_mode=DELETE;").ok());
  auto mode = chat_store->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(mode->step().value_or(false));
  ASSERT_EQ(mode->text(0), "delete");
}

std::string single_text(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return "error: " + st.error().message;
  auto row = st->step();
  if (!row) return "error: " + row.error().message;
  return *row ? st->text(0) : "no row";
}

// Stored messages of the thread that hold `text`.
int stored_with(Db& db, std::string_view text) {
  auto st = db.prepare("SELECT COUNT(*) FROM messages WHERE instr(message, ?1) > 0");
  EXPECT_TRUE(st.ok());
  if (!st) return -1;
  st->bind(1, text);
  auto row = st->step();
  return row && *row ? static_cast<int>(st->int64(0)) : -1;
}

TEST(ChatCrash, AKillDuringATurnLeavesAWholeStoreWithEveryAcknowledgedMessage) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (request.body.find("Second question kept") == std::string::npos)
      return test::FakeProvider::chat_completion("First answer kept");
    auto reply = test::FakeProvider::chat_completion("never sent");
    reply.stall_before_head = 60s;
    return reply;
  });

  Home home;
  seed_home(home, peer);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  auto [program, settings, island, workspace] = test::start_with_gateway_key(home, std::string(kGatewayKey));
  ASSERT_TRUE(island);

  // A whole turn, acknowledged: the question and its answer are stored.
  const Json first = island->call("chat_send", test::quon_chat_send_args("First question kept"), 20s);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  ASSERT_NE(first.dump().find("First answer kept"), std::string::npos) << first.dump();

  // A turn waiting on its provider: the window has been told of its question.
  while (island->next_event(0ms)) {
  }
  island->send("chat_send", test::quon_chat_send_args("Second question kept"));
  bool told = false;
  std::string seen;
  while (!told) {
    auto event = island->next_event(15s);
    if (!event) break;
    const std::string name = (*event)["event"].get<std::string>();
    seen += name + " ";
    told = name == "chat-history-changed";
  }
  ASSERT_TRUE(told) << "no chat-history-changed for the second question; events: " << seen;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : peer.requests())
          if (r.body.find("Second question kept") != std::string::npos) return true;
        return false;
      },
      15s))
      << "the provider was never asked the second question";

  program->signal(SIGKILL);
  auto code = program->wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, -SIGKILL);

  auto db = Db::open(home.memory_db());
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(single_text(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(single_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(stored_with(*db, "First question kept"), 1);
  EXPECT_EQ(stored_with(*db, "First answer kept"), 1);
  EXPECT_EQ(stored_with(*db, "Second question kept"), 1);
  EXPECT_EQ(stored_with(*db, "never sent"), 0);

  // The conversation's time moved with its newest message.
  auto newest = db->prepare(
      "SELECT c.updated_at, MAX(json_extract(m.message, '$.quonvelli_at')) FROM conversations c "
      "JOIN conversation_active a ON a.session_id = c.id JOIN messages m ON m.provider = a.provider "
      "GROUP BY c.id");
  ASSERT_TRUE(newest.ok()) << newest.error().message;
  auto row = newest->step();
  ASSERT_TRUE(row.ok() && *row) << "no active conversation with messages";
  EXPECT_GE(newest->int64(0), newest->int64(1));
}

}  // namespace
}  // namespace qv
