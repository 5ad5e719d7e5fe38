// The busy-chat registry with its turn locks, and the readers of takeovers and notes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/registries.h"
#include "app/channels/store.h"
#include "app/channels/takeover.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

// The tests' connections to channels.db, as the program's `ChannelsState` keeps its own.
const ChannelsStore store;

using namespace std::chrono_literals;

TEST(BusyChats, OneLockPerChatAndConnection) {
  BusyChatRegistry chats;
  auto a = chats.chat_lock("c1", "chat");
  auto b = chats.chat_lock("c1", "chat");
  auto other = chats.chat_lock("c2", "chat");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(busy_chat_key("c1", "chat"), std::string("c1\x1f") + "chat");
  bool seen = false;
  chats.with_entry(busy_chat_key("c1", "chat"), [&](BusyChat* entry) {
    ASSERT_NE(entry, nullptr);
    seen = true;
    EXPECT_EQ(entry->stop_count, 0u);
    EXPECT_EQ(entry->waiting, 0u);
    EXPECT_FALSE(entry->stop);
    EXPECT_TRUE(entry->running_request.empty());
  });
  EXPECT_TRUE(seen);
  chats.with_entry(busy_chat_key("c3", "chat"), [](BusyChat* entry) { EXPECT_EQ(entry, nullptr); });
}

// A waiter of the turn lock: records its turn, lets go of the lock, then says it is done,
// so nothing of the test is touched once the test may end.
Task<void> wait_in_turn(std::shared_ptr<TurnLock> lock, int i, std::mutex* mu, std::vector<int>* order,
                        std::shared_ptr<std::promise<void>> promise) {
  {
    auto held = co_await lock->lock();
    std::lock_guard g(*mu);
    order->push_back(i);
  }
  promise->set_value();
}

TEST(BusyChats, TheTurnLockServesWaitersInArrivalOrder) {
  AsyncRuntime runtime(2, 1);
  BusyChatRegistry chats;
  auto lock = chats.chat_lock("c", "chat");
  auto first = lock->try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock->try_lock());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    runtime.spawn(wait_in_turn(lock, i, &mu, &order, promise), "waiter");
    // Each waiter queues before the next starts.
    ASSERT_TRUE(test::eventually([&] { return lock->queued() == static_cast<std::size_t>(i + 1); }));
  }
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(order.empty());
  }
  first->release();
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(test::eventually([&] { return lock->try_lock().has_value(); }));
}

// A place in the line is taken at once and waited for later; one given up before its turn
// leaves the line, one given up after the lock came to it passes the lock on.
TEST(BusyChats, APlaceGivenUpLeavesTheLineOrPassesTheLockOn) {
  AsyncRuntime runtime(1, 1);
  auto lock = std::make_shared<TurnLock>();
  auto first = lock->try_lock();
  ASSERT_TRUE(first);
  std::optional<TurnLock::Place> skipped_before(lock->join()), skipped_after(lock->join());
  TurnLock::Place last = lock->join();
  EXPECT_EQ(lock->queued(), 3u);
  skipped_before.reset();
  EXPECT_EQ(lock->queued(), 2u);
  first->release();  // to `skipped_after`, which never waits
  skipped_after.reset();
  EXPECT_EQ(lock->queued(), 0u);
  auto got = asio::co_spawn(runtime.executor(), last.wait(), asio::use_future);
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(lock->try_lock());
  got.get().release();
  EXPECT_TRUE(lock->try_lock().has_value());
}

TEST(Takeover, ReadsTheTakeoverAndTheNotes) {
  test::TempAppDirs dirs;
  auto db = store.open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("INSERT INTO channel_takeover VALUES ('c', 'off', 0, 77), ('c', 'on', 2, 55);"
                       "INSERT INTO channel_operator_notes (connection_id, chat_key, at, text) VALUES "
                       "('c', 'on', 10, 'second'), ('c', 'on', 5, 'first'), ('c', 'on', 10, 'third'),"
                       "('c', 'off', 1, 'other chat');")
                  .ok());
  auto none = channel_takeover_state(*db, "c", "none");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->active);
  EXPECT_FALSE(none->since);
  EXPECT_TRUE(none->notes.empty());

  auto off = channel_takeover_state(*db, "c", "off");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->active);
  EXPECT_FALSE(off->since);
  ASSERT_EQ(off->notes.size(), 1u);

  auto on = channel_takeover_state(*db, "c", "on");
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->active);
  EXPECT_EQ(on->since, 55);
  std::vector<std::string> texts;
  for (const auto& n : on->notes) texts.push_back(n.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_LT(on->notes[1].id, on->notes[2].id);

  EXPECT_TRUE(is_taken_over(store, "c", "on"));
  EXPECT_FALSE(is_taken_over(store, "c", "off"));
  EXPECT_FALSE(is_taken_over(store, "c", "none"));

  ASSERT_TRUE(db->exec("INSERT INTO channel_operator_notes (connection_id, chat_key, at, text) VALUES "
                       "('c', 'on', 'soon', 'bad time')")
                  .ok());
  EXPECT_FALSE(list_operator_notes(*db, "c", "on").ok());
  EXPECT_FALSE(channel_takeover_state(*db, "c", "on").ok());
  EXPECT_FALSE(is_taken_over(store, "c", "on"));
}

TEST(Takeover, AStoreThatCannotBeMadeIsNoTakeover) {
  test::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  test::ScopedEnv appdata("APPDATA", (dir / "file").string());
  EXPECT_FALSE(is_taken_over(store, "c", "on"));
}

}  // namespace
}  // namespace qv::channels
