#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/message_commands.h"
#include "app/chat/thread_access.h"
#include "app/memory/memory.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

TEST(ThreadLineage, FollowsParentsStopsAtCyclesAndNineKeys) {
  ThreadRecords threads;
  threads.record_run_parent("a", "b", 1'000);
  threads.record_run_parent("b", "a", 1'000);
  EXPECT_EQ(threads.lineage("a"), (std::vector<std::string>{"a", "b"}));

  for (int i = 0; i < 12; ++i) threads.record_run_parent("run" + std::to_string(i), "run" + std::to_string(i + 1), 2'000);
  const auto lineage = threads.lineage("run0");
  ASSERT_EQ(lineage.size(), 9u);
  EXPECT_EQ(lineage.back(), "run8");
  threads.mark_outside_content("run10", 2'000);  // the tenth ancestor is out of reach
  EXPECT_FALSE(threads.outside_content_seen("run0"));
  threads.mark_outside_content("run8", 2'000);
  EXPECT_TRUE(threads.outside_content_seen("run0"));
  EXPECT_FALSE(threads.outside_content_seen(""));
  EXPECT_EQ(threads.lineage("lonely"), std::vector<std::string>{"lonely"});
}

TEST(ThreadLineage, OldLinksAreDropped) {
  ThreadRecords threads;
  threads.record_run_parent("child", "parent", 0);
  threads.record_run_parent("other", "x", 6ull * 60 * 60 * 1000 + 1);
  EXPECT_EQ(threads.lineage("child"), std::vector<std::string>{"child"});
  EXPECT_EQ(threads.lineage("other").size(), 2u);
}

TEST(ThreadTaint, AgeLimitAndOldestOut) {
  ThreadRecords threads;
  threads.remember_taint("", true, 1);
  EXPECT_EQ(threads.taint_size(), 0u);
  for (int i = 0; i < 512; ++i) threads.remember_taint(fmt::format("k{}", i), i % 2 == 0, 1000 + i);
  threads.remember_taint("k5", true, 3000);  // an existing key is refreshed without removal
  EXPECT_EQ(threads.taint_size(), 512u);
  EXPECT_EQ(threads.taint("k5"), true);
  threads.remember_taint("new", false, 3001);
  EXPECT_EQ(threads.taint_size(), 512u);
  EXPECT_EQ(threads.taint("k0"), std::nullopt);  // the oldest went
  EXPECT_EQ(threads.taint("k1"), false);
  threads.remember_taint("late", true, 3001 + 21'600'000);
  EXPECT_EQ(threads.taint_size(), 1u);  // six hours on, everything else aged out
}

TEST(WaitingThreadText, TakesTheWholeListOnce) {
  ThreadRecords threads;
  EXPECT_EQ(threads.take_waiting_text("nova"), std::nullopt);
  threads.put_waiting_text("nova", {"e1", "first", 1});
  threads.put_waiting_text("nova", {"", "second", 2});
  auto taken = threads.take_waiting_text("nova");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].text, "first");
  EXPECT_EQ((*taken)[1].added_at_ms, 2u);
  EXPECT_EQ(threads.take_waiting_text("nova"), std::nullopt);
}

TEST(ConversationCommands, AnswerWithTheListingAndTellTheWindows) {
  test::TempAppDirs dirs;
  auto db = memory::open_chat_store();
  ASSERT_TRUE(db.ok());
  Chat chat(std::move(*db));
  test::RecordingSink sink;

  auto listed = run_conversation_command(chat, sink, ConversationCommand::list, "nova", "anthropic", std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(dump_json(*listed), R"({"activeId":"","sessions":[],"folders":[]})");
  EXPECT_TRUE(sink.events.empty());

  auto created = run_conversation_command(chat, sink, ConversationCommand::create, "nova", "anthropic", std::nullopt);
  ASSERT_TRUE(created.ok());
  const std::string first = (*created)["activeId"];
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "chat-conversations-changed");
  EXPECT_EQ(sink.events[0].second, (Json{{"companionId", "nova"}, {"provider", "anthropic"}}));

  push_thread_message(chat, "nova:conversation", OrderedJson{{"role", "user"}, {"content", "stale cache"}});
  auto missing = run_conversation_command(chat, sink, ConversationCommand::select, "nova", "anthropic", std::nullopt);
  EXPECT_EQ(missing.error().message, "Choose a conversation first.");
  auto foreign = run_conversation_command(chat, sink, ConversationCommand::archive, "iris", "anthropic", first);
  EXPECT_EQ(foreign.error().message, "Conversation belongs to another companion or provider.");
  EXPECT_EQ(sink.events.size(), 1u);

  auto archived = run_conversation_command(chat, sink, ConversationCommand::archive, "nova", "anthropic", first);
  ASSERT_TRUE(archived.ok());
  EXPECT_NE((*archived)["activeId"], first);
  EXPECT_EQ((*archived)["sessions"].size(), 2u);
  EXPECT_TRUE(cached_thread_messages(chat, "nova:conversation").empty());  // the cache follows the store

  auto selected = run_conversation_command(chat, sink, ConversationCommand::select, "nova", "anthropic", first);
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ((*selected)["activeId"], first);
  auto removed = run_conversation_command(chat, sink, ConversationCommand::remove, "nova", "anthropic", first);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ((*removed)["activeId"], "");
  EXPECT_EQ(sink.events.size(), 4u);

  Chat closed(std::nullopt);
  for (auto command : {ConversationCommand::list, ConversationCommand::create})
    EXPECT_EQ(run_conversation_command(closed, sink, command, "nova", "p", std::nullopt).error().message,
              "Chat storage is unavailable.");
  EXPECT_EQ(run_conversation_command(closed, sink, ConversationCommand::select, "nova", "p", "x").error().message,
            "Chat storage is unavailable.");
}

}  // namespace
}  // namespace qv::chat

#include "app/chat/run_guard.h"

namespace qv::chat {
namespace {

TEST(ChatStop, StopsEveryRunningTurnAndNamesTheFirstCompanion) {
  ChatAbort idle;
  EXPECT_EQ(dump_json(stop_companion_runs(idle, std::nullopt)),
            R"({"hadActiveRun":false,"companionId":null,"reason":"stopped by the user"})");
  EXPECT_FALSE(idle.stop.requested());

  // A queued turn of iris in a parallel slot, then nova's in the main one: the main slot's
  // run is named first.
  test::TempAppDirs dirs;
  test::RecordingSink sink;
  ChatAbort abort;
  auto parallel = std::make_shared<ChatAbort>();
  {
    std::lock_guard lock(abort.runs_mutex);
    abort.runs["iris"] = parallel;
  }
  ChatRunGuard iris = start_chat_run(*parallel, sink, "iris", "custom", "c-iris");
  ChatRunGuard nova = start_chat_run(abort, sink, "nova", "custom", "c");
  EXPECT_EQ(dump_json(stop_companion_runs(abort, "closing")),
            R"({"hadActiveRun":true,"companionId":"nova","reason":"closing"})");
  EXPECT_TRUE(abort.stop.requested());
  EXPECT_TRUE(parallel->stop.requested());

  // Only the parallel run left: it is the one named.
  nova.release();
  abort.stop.reset();
  EXPECT_EQ(dump_json(stop_companion_runs(abort, std::nullopt)),
            R"({"hadActiveRun":true,"companionId":"iris","reason":"stopped by the user"})");
  iris.release();
  abort.stop.reset();
  EXPECT_EQ(dump_json(stop_companion_runs(abort, std::nullopt)),
            R"({"hadActiveRun":false,"companionId":null,"reason":"stopped by the user"})");
  EXPECT_FALSE(abort.stop.requested()) << "a stop with nothing running is not left for the next turn";
}

}  // namespace
}  // namespace qv::chat
