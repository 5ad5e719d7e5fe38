// The later steps of a companion's deletion on real stores: only that companion's threads,
// memory, queued turns, waiting text, tasks and usage go, whatever LIKE wildcards its id holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/companions/store.h"
#include "app/background/tasks.h"
#include "app/chat/append.h"
#include "app/core/mutex.h"
#include "app/chat/conversations.h"
#include "app/chat/chat.h"
#include "app/chat/thread_access.h"
#include "app/chat/turn_queue.h"
#include "app/checkins/store.h"
#include "app/memory/memory.h"
#include "app/program/lifecycle.h"
#include "app/providers/usage.h"
#include "app/settings/settings.h"
#include "app/ipc/state.h"
#include "app/core/clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::program {
namespace {

// Ids that a careless LIKE would mix up.
const std::vector<std::string> kCompanions = {"a_b", "axb", "a%", "abc", "a\\b", "a", "ab"};

// Gives the first column of a query's rows as a set. Duplicates and row order vanish, so a
// comparison says which owners are left and not how many rows each one has.
std::set<std::string> column(Db& db, const std::string& sql) {
  std::set<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  // EXPECT_TRUE only records the failure and goes on, so this return keeps the loop from stepping
  // a statement that was never prepared.
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out.insert(st->text(0));
  }
  return out;
}

// Cuts a thread key at its last colon: "a_b:conversation" gives "a_b". A key without a colon comes
// back whole, because substr takes npos as the full length.
std::string owner(const std::string& key) { return key.substr(0, key.rfind(':')); }

// Every companion's part of each table, by the companion the rows belong to.
std::map<std::string, std::set<std::string>> owners(chat::Chat& chat) {
  std::map<std::string, std::set<std::string>> out;
  // Dereferenced without a check, so the chat passed in must have been built with an opened store.
  Db& db = *chat.store.unguarded_connection();
  // These four tables keep the thread key in their provider column, so each value goes through
  // owner() before it is compared.
  for (const char* table : {"messages", "chat_sessions", "conversations", "conversation_active"})
    for (const auto& key : column(db, std::string("SELECT provider FROM ") + table))
      out[table].insert(owner(key));
  // The memory tables hold the bare companion id, so their columns are taken as they are.
  out["memory_facts"] = column(db, "SELECT companion_id FROM memory_facts");
  out["memory_excerpts"] = column(db, "SELECT companion_id FROM memory_excerpts");
  return out;
}

// Gives one companion an entry in every place the removal test looks at. An ASSERT in here returns
// from seed() only; the calling test goes on with the failure recorded.
void seed(chat::Chat& chat, const std::string& id) {
  const std::string thread = id + ":conversation";
  (void)chat::append_message(chat, thread, OrderedJson{{"role", "user"}, {"content", "Hello from " + id}});
  {
    Db& db = *chat.store.unguarded_connection();
    // Of the four tables owners() reads by thread key, only this one is filled by hand. The
    // others, and the in-memory histories, must have been filled by append_message above, or the
    // comparisons after a deletion would miss an owner.
    ASSERT_TRUE(db.run("INSERT INTO chat_sessions VALUES (?1, 'session')", thread).ok());
    ASSERT_TRUE(db.run("INSERT INTO memory_facts (companion_id, conversation_id, text, created_at, updated_at) "
                          "VALUES (?1, 'c', ?2, 1, 1)",
                          id, "fact of " + id)
                    .ok());
    ASSERT_TRUE(db.run("INSERT INTO memory_excerpts (companion_id, provider, conversation_id, speaker, text, at) "
                          "VALUES (?1, ?2, 'c', 'user', ?3, 1)",
                          id, thread, "excerpt of " + id)
                    .ok());
  }
  {
    // Each map is filled in a block of its own, so its lock is let go before the next one is
    // taken.
    std::lock_guard lock(chat.summaries_mutex);
    chat.summaries[thread] = chat::ThreadSummary{"summary", 1};
  }
  {
    std::lock_guard lock(chat.api_sessions_mutex);
    chat.api_sessions[thread] = "api";
  }
  chat::QueuedTurn turn;
  turn.companion_id = id;
  turn.text = "later, " + id;
  // The id that enqueue returns ties the waiting text below to this queue entry.
  const std::string entry = chat.queue.enqueue(turn);
  chat.threads.put_waiting_text(id, chat::WaitingText{entry, "waiting for " + id, 1});
  auto usage = providers::open_usage_db();
  ASSERT_TRUE(usage.ok()) << usage.error().message;
  ASSERT_TRUE(usage
                  ->run("INSERT INTO replies (run_id, companion, thread, provider, model, input, cache_read, "
                        "cache_write, output, rounds, duration_ms, at) "
                        "VALUES (?1, ?2, ?3, 'p', 'm', 1, 0, 0, 1, 1, 1, 1)",
                        "run-" + id, id, thread)
                  .ok());
  ASSERT_TRUE(usage->run("INSERT INTO limits (companion, monthly_tokens) VALUES (?1, 100)", id).ok());
  auto tasks = background::open_tasks_db();
  ASSERT_TRUE(tasks.ok()) << tasks.error().message;
  background::BackgroundTask task;
  task.id = "task-" + id;
  task.companion_id = id;
  task.parent_key = thread;
  task.conversation_id = "c";
  // The last colon of this key is not the one after the companion: for "a" it is
  // "a:conversation#subagent:1", which owner() would cut to "a:conversation#subagent". The test
  // therefore reads the tasks by companion_id.
  task.child_key = thread + "#subagent:1";
  task.status = "completed";
  ASSERT_TRUE(background::insert_background_task(*tasks, task).ok());
}

// The companions that own the keys of one of the chat's in-memory maps, read under the mutex that
// belongs to it. It is a template because the maps hold different value types; the keys must be
// thread keys.
template <class Map>
std::set<std::string> key_owners(qv::Mutex& mu, const Map& map) {
  qv::MutexLock lock(mu);
  std::set<std::string> out;
  for (const auto& [key, value] : map) out.insert(owner(key));
  return out;
}

TEST(CompanionRemoval, RemovesOnlyTheDeletedCompanionsChatsQueueTasksAndUsage) {
  // Comes before every store is opened, so their files land in the temporary folders, and is
  // destroyed after the locals declared below it.
  test::TempAppDirs dirs;
  auto opened = memory::open_chat_store();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto chat = std::make_shared<chat::Chat>(std::move(*opened));
  for (const auto& id : kCompanions) seed(*chat, id);
  // The third member stays at its default here; the check-ins test below sets it.
  const RemovalStores stores{std::make_shared<background::TasksStore>(), std::make_shared<providers::UsageStore>()};

  // One after the other; "ab" stays only if the backslash is escaped, "axb" only if "_" is,
  // "abc" only if "%" is, and the rest only if the colon ends the prefix.
  std::set<std::string> remaining(kCompanions.begin(), kCompanions.end());
  // Unescaped, the pattern for "a_b" would also take "axb:conversation" and the one for "a%" would
  // take "abc:conversation". "a" goes last, when "axb", "abc" and "ab", which all begin with it,
  // must stay.
  for (const std::string gone : {"a\\b", "a_b", "a%", "a"}) {
    SCOPED_TRACE("deleting " + gone);
    // A new sink for each deletion, so the event count below covers this round alone.
    test::RecordingSink events;
    // The steps are built anew for each deletion and run in the order they are given, all with the
    // same id and sink.
    for (const auto& step : companion_removal_steps(chat, stores)) step(gone, events);
    remaining.erase(gone);

    // Equality checks both directions: a row of the deleted companion left behind fails, and so
    // does a missing row of one that stays.
    for (const auto& [table, found] : owners(*chat)) EXPECT_EQ(found, remaining) << table;
    EXPECT_EQ(key_owners(chat->histories_mutex, chat->histories), remaining);
    EXPECT_EQ(key_owners(chat->api_sessions_mutex, chat->api_sessions), remaining);
    EXPECT_EQ(key_owners(chat->summaries_mutex, chat->summaries), remaining);

    std::set<std::string> queued;
    for (const auto& turn : chat->queue.entries()) queued.insert(turn.companion_id);
    EXPECT_EQ(queued, remaining);
    EXPECT_FALSE(chat->threads.take_waiting_text(gone));

    // The usage and task databases are opened again in each round, so the checks read what the
    // steps stored and not what this test holds.
    auto usage = providers::open_usage_db();
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ(column(*usage, "SELECT companion FROM replies"), remaining);
    EXPECT_EQ(column(*usage, "SELECT companion FROM limits"), remaining);
    auto tasks = background::open_tasks_db();
    ASSERT_TRUE(tasks.ok());
    EXPECT_EQ(column(*tasks, "SELECT companion_id FROM background_tasks"), remaining);

    // The last word is the remaining queue.
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].first, "chat-queue-changed");
    std::set<std::string> announced;
    for (const auto& entry : events.events[0].second["entries"]) announced.insert(entry["companionId"]);
    EXPECT_EQ(announced, remaining);
  }
  // Checked after the last deletion, so the texts of the three companions left must have outlived
  // all four removals.
  for (const auto& id : remaining) EXPECT_TRUE(chat->threads.take_waiting_text(id)) << id;
}

TEST(CompanionRemoval, TakesTheCompanionsCheckInsAlong) {
  test::TempAppDirs dirs;
  auto opened = memory::open_chat_store();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto chat = std::make_shared<chat::Chat>(std::move(*opened));
  auto db = checkins::CheckinsStore().open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  for (const std::string id : {"ada", "bob"}) {
    settings::Policy policy;
    policy.enabled = true;
    policy.companion_id = id;
    checkins::CheckinRequest r{id, "task_finished", "task-" + id, "A task finished", "conv", 1, false};
    // value_or(false) makes an error and a check-in that was not inserted fail alike.
    ASSERT_TRUE(checkins::insert_checkin(*db, policy, r, 1).value_or(false));
    ASSERT_TRUE(checkins::show_batch(*db, id, 5, {}).ok());
  }
  test::RecordingSink events;
  const checkins::CheckinsStore checkin_store;
  // The check-in store is handed over as a plain pointer, so it has to outlive the steps; it is
  // declared before them for that.
  const RemovalStores stores{std::make_shared<background::TasksStore>(), std::make_shared<providers::UsageStore>(),
                             &checkin_store};
  for (const auto& step : companion_removal_steps(chat, stores)) step("ada", events);
  // Comparing with {"bob"} also fails on an empty table, so it proves that ada's rows went and
  // that bob's were there and stayed.
  EXPECT_EQ(column(*db, "SELECT companion_id FROM checkins"), std::set<std::string>{"bob"});
  EXPECT_EQ(column(*db, "SELECT companion_id FROM checkin_signals"), std::set<std::string>{"bob"});
}

TEST(CompanionRemoval, AMissingChatStoreOrUsageFileKeepsTheOtherStepsGoing) {
  test::TempAppDirs dirs;
  // A chat without a store: its queue lives on in memory, and the steps must cope without a chat
  // database.
  auto chat = std::make_shared<chat::Chat>(std::nullopt);
  const RemovalStores stores{std::make_shared<background::TasksStore>(), std::make_shared<providers::UsageStore>()};
  chat::QueuedTurn turn;
  turn.companion_id = "gone";
  (void)chat->queue.enqueue(turn);
  // A folder where usage.db should be: the usage step fails and is only logged.
  std::filesystem::create_directories(dirs.data() / "usage.db");
  test::RecordingSink events;
  for (const auto& step : companion_removal_steps(chat, stores)) step("gone", events);
  // The turn is gone and its event is sent although the chat store was missing and the usage step
  // failed, so neither problem ends the run of steps.
  EXPECT_TRUE(chat->queue.entries().empty());
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, "chat-queue-changed");
  auto log = std::ifstream(dirs.local() / "quonvelli.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Only the fixed start of the line is checked, since the reason after the colon comes from the
  // failed open.
  EXPECT_NE(text.find("usage of gone kept: "), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::program
