// Tracked coding processes with real children: captured output and its offsets, the time
// limit the watcher enforces on its own, process trees that leave their group, the 64-entry
// registry, and the owner checks.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/coding/processes.h"
#include "app/platform/process_tree.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  SteadyNow now() const {
    return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
  }
  void advance(Clock::duration d) const { ticks->fetch_add(d.count()); }
};

class Processes : public ::testing::Test {
 protected:
  Result<std::string> start(std::string command, std::string conversation = "conv", std::uint64_t limit = 60,
                            std::optional<std::string> input = std::nullopt, LineFilter filter = {}) {
    CodingProcessStart s;
    s.process.argv = {"/bin/sh", "-c", std::move(command)};
    s.process.cwd = dir.path();
    s.conversation = std::move(conversation);
    s.time_limit_seconds = limit;
    s.input = std::move(input);
    s.filter = std::move(filter);
    return registry.start(rt, std::move(s));
  }
  OrderedJson wait(const std::string& id, std::uint64_t seconds = 30, std::string conversation = "conv") {
    auto waited = boost::asio::co_spawn(rt.io(), registry.wait(id, conversation, seconds), boost::asio::use_future).get();
    EXPECT_TRUE(waited) << waited.error().message;
    return waited ? *waited : OrderedJson();
  }
  // Polls until `done` holds; the processes here end on their own or by a kill.
  bool eventually(const std::function<bool()>& done) {
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (done()) return true;
    return done();
  }

  test::TempDir dir;
  AsyncRuntime rt{2, 2};
  ManualClock clock;
  CodingProcesses registry{clock.now()};
};

bool alive(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST_F(Processes, OutputOffsetsCountEveryByteReceived) {
  auto id = start("head -c 99997 /dev/zero | tr '\\0' a; printf 'xyz'");
  ASSERT_TRUE(id) << id.error().message;
  const OrderedJson done = wait(*id);
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["next_offset"], 100000);

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    bool truncated;
  };
  for (const Case c : {Case{0, 96000, true}, Case{3999, 96000, true}, Case{4000, 96000, false},
                       Case{99997, 3, false}, Case{100000, 0, false}, Case{250000, 0, false}}) {
    SCOPED_TRACE(c.offset);
    auto read = registry.output(*id, "conv", c.offset);
    ASSERT_TRUE(read);
    const std::string text = (*read)["output"];
    EXPECT_EQ(text.size(), c.length);
    EXPECT_EQ((*read)["truncated"], c.truncated);
    EXPECT_EQ((*read)["next_offset"], 100000);
    if (c.length >= 3) {
      EXPECT_EQ(text.substr(text.size() - 3), "xyz");
    }
  }
  // The record's keys in their order.
  std::vector<std::string> keys;
  for (auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"process_id", "running", "exit_code", "stopped", "timed_out", "elapsed_ms",
                                            "output", "next_offset", "truncated"}));
}

TEST_F(Processes, ExitCodesAndInvalidBytes) {
  auto id = start("printf 'a\\377b'; exit 3");
  ASSERT_TRUE(id);
  const OrderedJson done = wait(*id);
  EXPECT_EQ(done["exit_code"], 3);
  EXPECT_EQ(done["output"], "a\xEF\xBF\xBD" "b");
  auto killed = start("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(wait(*killed)["exit_code"], 128 + SIGKILL);
}

TEST_F(Processes, TheDeadlineKillsTheTreeWithoutAnyoneAsking) {
  auto id = start("sleep 1000 & sleep 1000; wait", "conv", 5);
  ASSERT_TRUE(id);
  auto before = registry.output(*id, "conv", 0);
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["running"], true);
  clock.advance(4s);
  EXPECT_EQ((*registry.output(*id, "conv", 0))["timed_out"], false);
  clock.advance(2s);
  // Nothing asks about the process until the watcher has ended it.
  ASSERT_TRUE(eventually([&] {
    auto list = registry.list("conv");
    return list.size() == 1 && list[0]["running"] == false;
  }));
  const OrderedJson after = *registry.output(*id, "conv", 0);
  EXPECT_EQ(after["timed_out"], true);
  EXPECT_EQ(after["stopped"], false);
  EXPECT_EQ(after["elapsed_ms"], 6000);
}

TEST_F(Processes, StopKillsAGrandchildThatLeftTheGroup) {
  // The grandchild starts a session of its own and keeps the output pipe open.
  auto id = start("setsid sh -c 'echo $$; exec sleep 1000' & wait", "conv", 600);
  ASSERT_TRUE(id);
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::string out = (*registry.output(*id, "conv", 0))["output"];
    if (out.find('\n') == std::string::npos) return false;
    grandchild = std::stoi(out);
    return true;
  }));
  ASSERT_TRUE(alive(grandchild));
  EXPECT_EQ((*registry.output(*id, "conv", 0))["running"], true);

  auto stopped = registry.stop(*id, "conv");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->dump(), fmt::format(R"({{"process_id":"{}","stopped":true}})", *id));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); })) << "the grandchild outlived the stop";
  EXPECT_TRUE(eventually([&] { return (*registry.output(*id, "conv", 0))["running"] == false; }));
  EXPECT_EQ((*registry.output(*id, "conv", 0))["stopped"], true);
}

TEST_F(Processes, AnEndedCommandWhoseChildHoldsTheOutputStillRuns) {
  auto id = start("sleep 1000 &", "conv", 600);
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] { return !(*registry.output(*id, "conv", 0))["exit_code"].is_null(); }));
  EXPECT_EQ((*registry.output(*id, "conv", 0))["running"], true);
  EXPECT_EQ(registry.stop_conversation("conv"), 1u);
  EXPECT_TRUE(eventually([&] { return (*registry.output(*id, "conv", 0))["running"] == false; }));
}

TEST_F(Processes, StoppingAnEndedProcessKillsNothing) {
  auto id = start("true");
  ASSERT_TRUE(id);
  // "process-{pid}-{n}", n counting the processes of this run from 1.
  EXPECT_TRUE(id->starts_with(fmt::format("process-{}-", static_cast<long>(::getpid())))) << *id;
  EXPECT_LT(std::stoull(id->substr(id->rfind('-') + 1)), 1'000'000u) << "counted from 1, not from the clock: " << *id;
  wait(*id);
  auto stopped = registry.stop(*id, "conv");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["stopped"], true);
  EXPECT_EQ((*registry.output(*id, "conv", 0))["stopped"], false);
}

TEST_F(Processes, OnlyTheOwnerConversationReachesAProcess) {
  auto id = start("true", "mine");
  ASSERT_TRUE(id);
  struct Case {
    std::string id;
    std::string conversation;
    std::string_view error;
  };
  for (const auto& c : {Case{*id, "theirs", kOtherConversation}, Case{"process-1-999999", "mine", kUnknownProcess}}) {
    SCOPED_TRACE(c.id + " " + c.conversation);
    auto read = registry.output(c.id, c.conversation, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
    auto stop = registry.stop(c.id, c.conversation);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message, c.error);
    auto waited = boost::asio::co_spawn(rt.io(), registry.wait(c.id, c.conversation, 5), boost::asio::use_future).get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, c.error);
  }
  EXPECT_EQ(registry.list("theirs"), OrderedJson::array());
  EXPECT_EQ(registry.stop_conversation("theirs"), 0u);
}

TEST_F(Processes, AWaitOfZeroSecondsLooksOnce) {
  auto id = start("sleep 1000", "conv", 600);
  ASSERT_TRUE(id);
  const OrderedJson now = wait(*id, 0);
  EXPECT_EQ(now["running"], true);
  EXPECT_EQ(registry.stop_conversation("conv"), 1u);
}

TEST_F(Processes, AWaitEndsAfterAtMostOneHundredTwentySeconds) {
  auto id = start("sleep 1000", "conv", 600);
  ASSERT_TRUE(id);
  struct Case {
    std::uint64_t asked;
    std::chrono::seconds passes;
  };
  for (const Case c : {Case{500, 120s}, Case{30, 30s}}) {
    SCOPED_TRACE(c.asked);
    auto waiting = boost::asio::co_spawn(rt.io(), registry.wait(*id, "conv", c.asked), boost::asio::use_future);
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the wait ended before its time";
    clock.advance(c.passes - 1s);
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the wait ended before its time";
    clock.advance(1s);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait outlasted its limit";
    auto record = waiting.get();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["running"], true);
  }
  EXPECT_EQ(registry.stop_conversation("conv"), 1u);
}

TEST_F(Processes, TheRegistryHoldsSixtyFourAndEvictsOnlyFinishedEntries) {
  std::vector<std::string> ids;
  auto quick = start("true", "other");
  ASSERT_TRUE(quick);
  for (int i = 0; i < 63; ++i) {
    auto id = start("sleep 1000", "conv", 600);
    ASSERT_TRUE(id) << i << ": " << id.error().message;
    ids.push_back(*id);
  }
  // Until the quick one has ended, every entry runs.
  wait(*quick, 30, "other");
  auto sixty_fifth = start("sleep 1000", "conv", 600);
  ASSERT_TRUE(sixty_fifth) << sixty_fifth.error().message;
  auto gone = registry.output(*quick, "other", 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kUnknownProcess);

  auto refused = start("true", "conv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTooManyProcesses);

  // Oldest start first, by the order of starts of one clock reading.
  ids.push_back(*sixty_fifth);
  const OrderedJson list = registry.list("conv");
  ASSERT_EQ(list.size(), 64u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(list[i]["process_id"], ids[i]);
  EXPECT_EQ(list[0].dump(), fmt::format(R"({{"process_id":"{}","running":true,"exit_code":null}})", ids[0]));
  EXPECT_EQ(registry.stop_conversation("conv"), 64u);
}

TEST_F(Processes, TheReportTakesTheLatestStartsOfTheWholeRegistry) {
  auto old = start("printf old");
  ASSERT_TRUE(old);
  wait(*old);
  clock.advance(1s);
  std::vector<std::string> others;
  for (int i = 0; i < 5; ++i) {
    auto id = start("true", "other");
    ASSERT_TRUE(id);
    others.push_back(*id);
  }
  EXPECT_TRUE(registry.report("conv", 5).empty()) << "older than the five latest of another conversation";
  const auto six = registry.report("conv", 6);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0]["output"], "old");

  clock.advance(1s);
  auto longer = start("head -c 3000 /dev/zero | tr '\\0' b; printf end");
  ASSERT_TRUE(longer);
  wait(*longer);
  const auto latest = registry.report("conv", 7);
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0]["process_id"], *longer) << "newest first";
  const std::string tail = latest[0]["output"];
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_TRUE(tail.ends_with("end"));
}

TEST_F(Processes, InputIsWrittenAndLinesGoThroughTheFilter) {
  LineFilter filter = [](std::string_view line) -> std::optional<std::string> {
    if (line.starts_with("skip")) return std::nullopt;
    return "[" + std::string(line) + "]";
  };
  auto id = start("cat; printf 'err\\n' >&2", "conv", 60, std::string("one  \nskip me\nlast"), filter);
  ASSERT_TRUE(id);
  const std::string out = wait(*id)["output"];
  EXPECT_NE(out.find("[one]"), std::string::npos) << out;
  EXPECT_NE(out.find("[last]"), std::string::npos) << out;
  EXPECT_EQ(out.find("skip"), std::string::npos) << out;
  EXPECT_NE(out.find("err\n"), std::string::npos) << "standard error is not filtered";
}

TEST_F(Processes, AStartThatCannotRunRegistersNothing) {
  CodingProcessStart s;
  s.process.argv = {(dir / "missing-program").string()};
  s.conversation = "conv";
  auto refused = registry.start(rt, std::move(s));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Could not start"), std::string::npos) << refused.error().message;
  EXPECT_EQ(registry.list("conv"), OrderedJson::array());
}

TEST(ProcessTree, MembersAreFoundByGroupAndByParent) {
  test::TempDir proc;
  auto process = [&](int pid, int parent, int group, std::string name = "x") {
    std::filesystem::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat") << fmt::format("{} ({}) S {} {} {} 0 0\n", pid, name, parent, group, group);
  };
  process(100, 1, 100);          // the root
  process(101, 100, 100);        // its child
  process(102, 101, 102, "a) b"); // a grandchild in a session of its own, with a tricky name
  process(103, 1, 100);          // a group member whose parent died
  process(104, 103, 104);        // its child elsewhere
  process(200, 1, 200);          // a stranger
  process(201, 200, 200);
  std::filesystem::create_directories(proc / "self");

  EXPECT_EQ(platform::process_tree_members(100, false, proc.path()), (std::vector<pid_t>{101, 102, 103, 104}));
  // A reaped leader's number counts no longer as a parent: only the group and its descendants.
  process(105, 100, 105);
  EXPECT_EQ(platform::process_tree_members(100, true, proc.path()), (std::vector<pid_t>{101, 102, 103, 104}));
  EXPECT_EQ(platform::process_tree_members(100, false, proc.path()), (std::vector<pid_t>{101, 102, 103, 104, 105}));
}

}  // namespace
}  // namespace qv::coding
