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

// A run that read outside content marks itself and up to 7 of the runs above it, so a
// background task whose turn read a web page is seen as having read it; marks and links go
// after 6 hours, at most 512 of each are kept, and a link that would close a cycle is refused.
TEST(ThreadLineage, MarksReachSevenAncestorsAgeOutAndAreCapped) {
  ThreadRecords threads;
  for (int i = 0; i < 9; ++i) threads.record_run_parent(fmt::format("run{}", i), fmt::format("run{}", i + 1), 1'000);
  threads.mark_outside_content("run0", 1'000);
  for (int i = 0; i <= 7; ++i) EXPECT_TRUE(threads.outside_content_seen(fmt::format("run{}", i))) << i;
  EXPECT_FALSE(threads.outside_content_seen("run8")) << "the eighth ancestor is beyond the mark";
  EXPECT_FALSE(threads.outside_content_seen("run9"));

  // A link back down the lineage is refused, and so is one of a key to itself or to nothing.
  threads.record_run_parent("run3", "run0", 1'000);
  EXPECT_EQ(threads.lineage("run3"),
            (std::vector<std::string>{"run3", "run4", "run5", "run6", "run7", "run8", "run9"}));
  threads.record_run_parent("solo", "solo", 1'000);
  threads.record_run_parent("solo", "", 1'000);
  EXPECT_EQ(threads.lineage("solo"), std::vector<std::string>{"solo"});

  // Six hours on, the next mark drops the old ones, and the next link the old links.
  const std::uint64_t later = 1'000 + 21'600'000;
  threads.mark_outside_content("fresh", later);
  EXPECT_FALSE(threads.outside_content_seen("run0"));
  EXPECT_TRUE(threads.outside_content_seen("fresh"));
  threads.record_run_parent("kid", "fresh", later);
  EXPECT_EQ(threads.lineage("run0"), std::vector<std::string>{"run0"});
  EXPECT_TRUE(threads.outside_content_seen("kid"));

  // The 513th key pushes out the oldest; a key marked again pushes out nothing.
  ThreadRecords full;
  for (int i = 0; i < 512; ++i) full.mark_outside_content(fmt::format("k{}", i), 10 + i);
  full.mark_outside_content("k5", 900);
  full.mark_outside_content("new", 901);
  EXPECT_FALSE(full.outside_content_seen("k0"));
  for (const char* kept : {"k1", "k5", "k511", "new"}) EXPECT_TRUE(full.outside_content_seen(kept)) << kept;
  for (int i = 0; i < 512; ++i) full.record_run_parent(fmt::format("c{}", i), "p", 10 + i);
  full.record_run_parent("c5", "q", 900);
  full.record_run_parent("c-new", "p", 901);
  EXPECT_EQ(full.lineage("c0"), std::vector<std::string>{"c0"});
  EXPECT_EQ(full.lineage("c1"), (std::vector<std::string>{"c1", "p"}));
  EXPECT_EQ(full.lineage("c5"), (std::vector<std::string>{"c5", "q"}));
  EXPECT_EQ(full.lineage("c-new"), (std::vector<std::string>{"c-new", "p"}));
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
  EXPECT_EQ(missing.error().message, "Conversation not found.");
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

#include "app/background/task_control.h"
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

// The stop button also stops a background run whose stored record is gone.
TEST(ChatStop, StopsBackgroundRunsWithoutTheirRecords) {
  test::TempAppDirs dirs;
  auto queue = std::make_shared<background::StartQueue>();
  background::PauseRequests pauses;
  background::TaskControlServices tasks;
  tasks.queue = queue.get();
  tasks.pauses = &pauses;
  auto run = std::make_shared<std::atomic<bool>>(true);
  queue->mark_running("gone", run);
  stop_background_tasks(tasks);
  EXPECT_FALSE(run->load());
}

}  // namespace
}  // namespace qv::chat
