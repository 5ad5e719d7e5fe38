// The start of an exchange over real stores in a temp folder: the run is announced in the
// conversation a running turn of the origin's thread holds, and the exchange's row asks the
// chat store for the origin's active conversation afterwards. A turn of the origin's thread
// cannot be running while the program lets an exchange start, so the test holds that
// conversation itself through the turns' own registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/run_guard.h"
#include "app/companion_runs/exchange.h"
#include "app/companions/companions.h"
#include "app/core/sqlite.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/providers/helpers.h"
#include "tests/support/custom_companions.h"
#include "tests/support/temp_dir.h"

namespace qv::companion_runs {
namespace {

// Two companions on the custom provider, a chat store and companions.db of their own.
struct Home {
  test::TempAppDirs dirs;
  test::ProviderHarness h;
  std::unique_ptr<chat::Chat> chat;
  std::unique_ptr<settings::Shared> shared;
  companions::CompanionsStore store;
  chat::ChatAbort abort;
  chat::ChatApp app;
  std::string ana, bo;

  Home() {
    auto db = memory::open_chat_store();
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    if (db) chat = std::make_unique<chat::Chat>(std::move(*db));
    settings::Settings s = settings::default_settings();
    s.custom_base_url = "http://127.0.0.1:9/v1";
    s.custom_model = "m";
    shared = std::make_unique<settings::Shared>(s);
    ana = test::add_custom_companion("Ana");
    bo = test::add_custom_companion("Bo");
    app.runtime = &h.rt;
    app.events = &h.sink;
    app.shared = shared.get();
    app.companion_store = &store;
    app.chat = chat.get();
    app.abort = &abort;
    app.io = &h.io;
  }

  // Runs `sql` on a connection of its own to memory.db, as another program would.
  void change_chat_store(const std::string& sql) const {
    auto db = Db::open(dirs.data() / "memory.db");
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec(sql)) << sql;
  }

  // The first column of `sql`'s rows in companions.db, "null" for a null.
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> out;
    auto db = Db::open(dirs.data() / "companions.db", DbOptions{.read_only = true});
    if (!db) return out;
    auto st = db->prepare(sql);
    if (!st) return out;
    while (st->step().value_or(false)) out.push_back(st->is_null(0) ? "null" : st->text(0));
    return out;
  }

  std::int64_t exchanges() const {
    auto db = Db::open(dirs.data() / "companions.db", DbOptions{.read_only = true});
    if (!db) return -1;
    auto st = db->prepare("SELECT COUNT(*) FROM exchanges");
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0);
  }
};

OrderedJson run_payload(const std::string& companion, const std::string& conversation, bool running) {
  OrderedJson p = OrderedJson::object();
  p["companionId"] = companion;
  p["provider"] = "custom";
  p["conversationId"] = conversation;
  p["running"] = running;
  return p;
}

TEST(ExchangeStart, TheRunIsAnnouncedInTheHeldConversationAndTheRowWaitsForTheStore) {
  struct Case {
    std::string name;
    bool turn_holds_origin_thread;
    bool announced;  // chat-run-changed true, then false and the origin's conversations
  };
  const std::vector<Case> cases = {
      {"a turn of the origin's thread holds its conversation", true, true},
      {"nothing holds the origin's thread", false, false},
  };
  constexpr std::string_view kHeld = "conversation-of-a-running-turn";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    ASSERT_TRUE(home.chat && !home.ana.empty() && !home.bo.empty());
    const std::string origin_thread = home.ana + ":conversation";
    std::optional<chat::TurnSessionGuard> held;
    if (c.turn_holds_origin_thread) held.emplace(chat::register_turn_session(*home.chat, origin_thread, std::string(kHeld)));
    // The table of the active conversations goes away under the running program.
    home.change_chat_store("DROP TABLE conversation_active");

    ExchangeRequest request;
    request.origin_id = home.ana;
    request.target_id = home.bo;
    request.prompt = "Tea or coffee?";
    auto answer = test::run(home.h.rt, run_exchange(home.app, request));

    ASSERT_FALSE(answer.ok()) << answer->dump();
    auto store_says = chat::active_conversation_id(*home.chat, origin_thread);
    ASSERT_FALSE(store_says.ok());
    EXPECT_EQ(answer.error().message, store_says.error().message);
    std::vector<std::pair<std::string, Json>> heard;
    for (const auto& e : home.h.sink.events()) heard.emplace_back(e.name, e.payload);
    std::vector<std::pair<std::string, Json>> expected;
    if (c.announced)
      expected = {{"chat-run-changed", Json(run_payload(home.ana, std::string(kHeld), true))},
                  {"chat-run-changed", Json(run_payload(home.ana, std::string(kHeld), false))},
                  {"chat-conversations-changed", Json{{"companionId", home.ana}, {"provider", "custom"}}}};
    EXPECT_EQ(heard, expected);
    // Nothing of the exchange was written, and the next one is not refused.
    EXPECT_EQ(home.exchanges(), 0);
    EXPECT_TRUE(chat::cached_thread_messages(*home.chat, origin_thread).empty());
    EXPECT_FALSE(home.abort.busy.load());
    EXPECT_FALSE(chat::any_turn_running(home.abort));
  }
}

// The run's announcement names the held conversation while the row keeps the one the store
// shows as active; the exchange goes on to its first turn, which has no key for its provider.
TEST(ExchangeStart, TheRowKeepsTheConversationTheStoreShowsActive) {
  Home home;
  ASSERT_TRUE(home.chat && !home.ana.empty() && !home.bo.empty());
  const std::string origin_thread = home.ana + ":conversation";
  auto active = chat::ensure_thread_conversation(*home.chat, origin_thread);
  ASSERT_TRUE(active) << active.error().message;
  constexpr std::string_view kHeld = "conversation-of-a-running-turn";
  chat::TurnSessionGuard held = chat::register_turn_session(*home.chat, origin_thread, std::string(kHeld));

  ExchangeRequest request;
  request.origin_id = home.ana;
  request.target_id = home.bo;
  request.prompt = "Tea or coffee?";
  auto answer = test::run(home.h.rt, run_exchange(home.app, request));
  ASSERT_FALSE(answer.ok()) << answer->dump();

  EXPECT_EQ(home.column("SELECT origin_session_id FROM exchanges"), std::vector<std::string>{*active});
  // It got as far as its first turn.
  EXPECT_EQ(home.column("SELECT status FROM exchanges"), std::vector<std::string>{"failed"});
  EXPECT_EQ(home.column("SELECT speaker_id FROM exchange_turns"), std::vector<std::string>{"quonvelli"});
  auto announced = home.h.sink.named("chat-run-changed");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].payload, Json(run_payload(home.ana, std::string(kHeld), true)));
  EXPECT_EQ(announced[1].payload, Json(run_payload(home.ana, std::string(kHeld), false)));
}

}  // namespace
}  // namespace qv::companion_runs
