// A message from one companion to another while everything is paused: the receiver's run
// refuses to start, so the sender hears why and nothing waits for an answer.
#include "app/companion_runs/message_tool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/companions/companions.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/support/custom_companions.h"
#include "tests/support/temp_dir.h"

namespace qv::companion_runs {
namespace {

// Calls message_companion_tool on an in-process ChatApp whose settings have paused_all set, then
// looks in the three places where a started exchange would leave a trace: the task rows of the
// start queue, the peer messages the sender still waits on, and the active conversation of the
// pair's thread. The returned JSON must carry the refusal, and all three places must be empty.
TEST(CompanionMessage, WhilePausedTheReceiversRunDoesNotStartAndNothingWaits) {
  test::TempAppDirs dirs;
  auto db = memory::open_chat_store();
  ASSERT_TRUE(db) << db.error().message;
  chat::Chat chat(std::move(*db));
  settings::Settings s = settings::default_settings();
  s.paused_all = true;
  settings::Shared shared(s);
  companions::CompanionsStore store;
  const std::string ana = test::add_custom_companion("Ana");
  const std::string bo = test::add_custom_companion("Bo");
  ASSERT_FALSE(ana.empty() || bo.empty());
  auto starts = std::make_shared<background::StartQueue>();
  chat::BackgroundRuns runs;
  chat::ChatApp app;
  // The app gets plain pointers, so the objects behind them are locals declared before it and
  // outlive it.
  app.shared = &shared;
  app.chat = &chat;
  app.companion_store = &store;
  app.starts = starts.get();
  app.background_runs = &runs;

  const std::string sent = message_companion_tool(app, ana, "", Json{{"to", "Bo"}, {"text", "Lunch?"}});
  EXPECT_EQ(sent, R"({"error":"Bo could not get the message: Quonvelli is paused. Resume it to let companions work again."})");
  // The query can itself fail, so a failed read is ruled out before the rows are counted.
  auto rows = starts->tasks().use([](Db& d) { return background::query_task_rows(d, "ORDER BY created_at"); });
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(chat.peer_messages.waiting_from(ana), 0u);
  // The key takes the receiver first and the sender second. An empty id, not an error, means that
  // the thread has no active conversation.
  auto peer = chat::active_conversation_id(chat, peer_thread_key(bo, ana));
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(*peer, "") << "the pair's thread got a conversation";
}

}  // namespace
}  // namespace qv::companion_runs
