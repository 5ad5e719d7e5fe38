// The runtime's background task: it ticks when woken, and on its timer only while
// discovery or background sync is on.
#include <gtest/gtest.h>

#include <fstream>

#include "app/async/runtime.h"
#include "app/shared_memory/background.h"
#include "tests/shared_memory/fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/recording_sink.h"

namespace qv::shared_memory::testing {
namespace {

using namespace std::chrono_literals;

// The background task adds events from another thread, so the list may only be read while holding
// the sink's lock. Other events are left out of the count.
std::size_t pushes(test::RecordingSink& sink) {
  std::lock_guard lock(sink.mu);
  return static_cast<std::size_t>(std::count_if(sink.events.begin(), sink.events.end(), [](const auto& e) {
    return e.first == "shared-memory-changed";
  }));
}

TEST(SharedMemoryBackground, TicksWhenWokenAndPushesTheStatusWhileDiscoveryIsOn) {
  // The task runtime outlives the shared-memory runtime, as in the program.
  AsyncRuntime async(1, 1);
  StoreHome h;
  Runtime runtime = h.open();
  test::RecordingSink sink;
  edit_preferences(runtime, [](Preferences& p) { p.discovery = true; });
  // With a 24-hour timer no tick in this test can come from the timer. The first push shows that
  // the task ticks once on starting, and the second can only be the answer to wake. Waiting for
  // the first before waking keeps the two ticks apart.
  async.spawn(run_shared_memory_runtime(runtime, &sink, async, 24h), "background");
  ASSERT_TRUE(test::eventually([&] { return pushes(sink) == 1; }));
  runtime.wake();
  ASSERT_TRUE(test::eventually([&] { return pushes(sink) == 2; }));

  // The task holds references to the sink and the runtime, which are destroyed before the task
  // runtime because they were declared after it. It has to be stopped while they still exist.
  async.shutdown(2s);
}

TEST(SharedMemoryBackground, TheTimerTicksOnlyWhileThereIsBackgroundWork) {
  // The task runtime outlives the shared-memory runtime, as in the program.
  AsyncRuntime async(1, 1);
  StoreHome h;
  Runtime runtime = h.open();
  test::RecordingSink sink;
  edit_preferences(runtime, [](Preferences& p) { p.discovery = true; });
  // At 1 ms the timer alone must bring the pushes. The first comes from starting, so reaching
  // three needs at least two more ticks without any wake call.
  async.spawn(run_shared_memory_runtime(runtime, &sink, async, 1ms), "background");
  ASSERT_TRUE(test::eventually([&] { return pushes(sink) >= 3; }));  // no wake-up needed
  async.shutdown(2s);
}

// A store whose policy grants Claude Code one transcript folder holding one decision.
struct TranscriptStore {
  // The runtime is opened from the store home, and members are initialized in the order they are
  // declared, so h must stay ahead of it.
  StoreHome h;
  test::TempDir transcripts;
  test::TempDir project;
  Runtime runtime = h.open();

  explicit TranscriptStore(bool background) {
    // Resolved paths, because a temporary folder may be reached through a link. The same text is
    // then used for the granted folder, and likewise for the project's root and the transcript's
    // cwd.
    const std::string root = std::filesystem::canonical(transcripts.path()).string();
    const std::string folder = std::filesystem::canonical(project.path()).string();
    // One line of a transcript: a user message stating a decision. Its cwd is the root of the
    // project granted below, which ties the session to that project.
    OrderedJson line = {{"type", "user"},
                        {"sessionId", "s1"},
                        {"cwd", folder},
                        {"uuid", "u1"},
                        {"message", {{"role", "user"}, {"content", "Decision: the queue stays in SQLite."}}}};
    std::ofstream(std::filesystem::path(root) / "a.jsonl") << line.dump() << "\n";
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.extraction = true;
      p.background_sync = background;
      p.harnesses["claude"] = HarnessPermission{true, true, true, true, true, true, true, {root}};
      p.projects = {{"proj", folder, "local", {"claude"}, {}}};
    });
  }
  std::string memories() const { return h.one_text("SELECT count(*) FROM shared_memories"); }
};

TEST(SharedMemoryBackground, BackgroundSyncAndAskedForSyncsRunInTheTick) {
  // With background sync on, the first tick does the sync by itself. With it off, the same result
  // must come only after a request, so both paths end in the same checks.
  for (const bool background : {true, false}) {
    AsyncRuntime async(1, 1);
    TranscriptStore t(background);
    test::RecordingSink sink;
    async.spawn(run_shared_memory_runtime(t.runtime, &sink, async, 24h), "background");
    if (!background) {
      // Nothing runs on its own; a command's request does.
      ASSERT_TRUE(test::eventually([&] { return t.h.one_text("SELECT count(*) FROM shared_audit") == "0"; }));
      EXPECT_EQ(t.memories(), "0");
      // Nothing else could start the sync here: background sync is off and the timer is a day
      // away. The request therefore has to wake the task as well as name the harness.
      t.runtime.request_syncs({"claude"});
    }
    // The audit row is the sync's last write.
    ASSERT_TRUE(test::eventually([&] {
      // Only the newest audit row counts. Once it reads "sync complete" the memory has already
      // been written, so it can be counted without waiting again.
      return t.h.one_text("SELECT operation||' '||status FROM shared_audit ORDER BY id DESC LIMIT 1") == "sync complete";
    })) << background;
    EXPECT_EQ(t.memories(), "1");
    async.shutdown(2s);
  }
}

TEST(SharedMemoryBackground, TheGeneralSwitchGivesAHarnessWithoutFoldersItsStandardOnesForTheSameTick) {
  for (const bool general : {true, false}) {
    SCOPED_TRACE(general ? "general switch on" : "general switch off");
    AsyncRuntime async(1, 1);
    StoreHome h;
    test::TempDir project;
    // One of the standard places for Claude Code's transcripts, inside the test's home folder. It
    // has to exist with a file in it before the task starts, as the first tick looks for it.
    const std::filesystem::path sessions = h.home.path() / ".claude" / "projects";
    std::filesystem::create_directories(sessions);
    const std::string folder = std::filesystem::canonical(project.path()).string();
    OrderedJson line = {{"type", "user"},
                        {"sessionId", "s1"},
                        {"cwd", folder},
                        {"uuid", "u1"},
                        {"message", {{"role", "user"}, {"content", "Decision: the queue stays in SQLite."}}}};
    std::ofstream(sessions / "a.jsonl") << line.dump() << "\n";
    Runtime runtime = h.open();
    edit_preferences(runtime, [&](Preferences& p) {
      // Discovery is switched on so that each tick pushes the status, which the test uses as its
      // signal. Background sync lets that tick also read the transcript.
      p.enabled = p.extraction = p.background_sync = p.discovery = true;
      p.all_harnesses = general;
      // Every grant is given but the folder list is empty, the state in which the general switch
      // may fill in the standard folders.
      p.harnesses["claude"] = HarnessPermission{true, true, true, true, true, true, true, {}};
      p.projects = {{"proj", folder, "local", {"claude"}, {}}};
    });
    test::RecordingSink sink;
    async.spawn(run_shared_memory_runtime(runtime, &sink, async, 24h), "background");
    // The status push follows the policy step in the tick.
    ASSERT_TRUE(test::eventually([&] { return pushes(sink) >= 1; }));
    // Counts the audit rows written when folders are adopted: one after the first tick with the
    // switch on, none with it off, and no second one after a later tick.
    const std::string adopted =
        "SELECT count(*) FROM shared_audit WHERE operation='policy' AND status='discovered' AND "
        "detail='Standard transcript folders adopted for the general switch.'";
    if (!general) {
      EXPECT_EQ(h.one_text(adopted), "0");
      EXPECT_TRUE(runtime.preferences()->harnesses["claude"].roots.empty());
      // The objects of this round are destroyed when the loop goes on, so the task has to be
      // stopped before continue as well as at the end of the round.
      async.shutdown(2s);
      continue;
    }
    EXPECT_EQ(h.one_text(adopted), "1");
    const std::string root = std::filesystem::canonical(sessions).string();
    // The adopted folder must appear in the policy in memory, and the next check finds it in the
    // stored document too, so it would survive a restart.
    EXPECT_EQ(runtime.preferences()->harnesses["claude"].roots, std::vector<std::string>{root});
    EXPECT_NE(h.one_text("SELECT document FROM shared_policy WHERE id=1").find(root), std::string::npos);
    // The folder counts at once: the same tick synced its transcript.
    ASSERT_TRUE(test::eventually([&] { return h.one_text("SELECT count(*) FROM shared_memories") == "1"; }));
    // A harness with folders gets nothing more.
    runtime.wake();
    // A second push means that a second tick has passed its policy step. Only then does an
    // unchanged count of 1 show that nothing was adopted again.
    ASSERT_TRUE(test::eventually([&] { return pushes(sink) >= 2; }));
    EXPECT_EQ(h.one_text(adopted), "1");
    async.shutdown(2s);
  }
}

TEST(SharedMemoryBackground, EndsAtOnceWithoutAStore) {
  AsyncRuntime async(1, 1);
  // A runtime that holds an error in place of a store, as when the store was written by a newer
  // version. The task has to return instead of ticking forever.
  Runtime closed(fail(std::string(kNewerVersionError)));
  test::RecordingSink sink;
  std::promise<void> ended;
  // The callback runs when the task ends and fulfils the promise. The ten seconds below are only
  // an upper limit, so a task that kept looping fails the test instead of hanging it.
  async.spawn(run_shared_memory_runtime(closed, &sink, async, 1ms), [&](std::exception_ptr) { ended.set_value(); });
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::shared_memory::testing
