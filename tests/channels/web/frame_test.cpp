// The runner frame around a scripted transport: the doubling wait, the stop rules, the
// reset after a long run, the end after a clean run, and a fresh read of the connection
// before each attempt, off the I/O threads.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/channels/lifecycle.h"
#include "app/channels/runner/frame.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"

namespace qv::channels::test_support {
namespace {

using std::chrono::seconds;

// One scripted run: its error (none: a clean end) and how long it seems to last.
struct Step {
  std::optional<std::string> error;
  seconds lasts{0};
};

class Frame : public ChannelFixture {
 public:
  void TestBody() override {}
  Frame() {
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      std::lock_guard lock(mu);
      waits.push_back(std::chrono::duration_cast<seconds>(d).count());
      co_return;
    };
    scripted_time.on_steady = [this] { return std::chrono::steady_clock::time_point(seconds(clock_s.load())); };
  }

  // Runs the frame until the script is used up (then the transport disables the
  // connection and the loop ends) or the frame stops by itself.
  void run(RunnerFrame frame, std::vector<Step> script, std::string provider = "webchat") {
    connection(provider);
    auto steps = std::make_shared<std::deque<Step>>(script.begin(), script.end());
    TransportRun transport = [this, steps](TransportPass& pass) -> Task<Result<void>> {
      ++runs;
      EXPECT_EQ(pass.connection.id, kConn);
      if (steps->empty()) {
        auto db = state.store.open();
        EXPECT_TRUE(db->run("UPDATE channel_connections SET enabled=0").ok());
        co_return fail("the script ended");
      }
      Step step = steps->front();
      steps->pop_front();
      clock_s += step.lasts.count();
      if (step.error) co_return fail(*step.error);
      co_return ok();
    };
    ASSERT_TRUE(state.runner_catalogue.add(provider, framed_runner(std::move(frame), transport)).ok());
    start_channel(state, kConn);
    ASSERT_TRUE(test::eventually([&] { return !state.runners.generation_of(kConn).has_value(); }));
  }

  // The status the next attempt finds after one scripted run that showed "Connected" first;
  // after a stop, the status left.
  std::string status_after_one_run(RunnerFrame frame, Step step) {
    connection("webchat");
    auto left = std::make_shared<std::optional<Step>>(std::move(step));
    auto found = std::make_shared<std::optional<std::string>>();
    TransportRun transport = [this, left, found](TransportPass&) -> Task<Result<void>> {
      if (!*left) {
        *found = state.status.get(kConn).value_or("");
        auto db = state.store.open();
        EXPECT_TRUE(db->run("UPDATE channel_connections SET enabled=0").ok());
        co_return fail("the script ended");
      }
      Step now = std::move(**left);
      left->reset();
      mark_connected(state, kConn);
      clock_s += now.lasts.count();
      co_return fail(*now.error);
    };
    EXPECT_TRUE(state.runner_catalogue.add("webchat", framed_runner(std::move(frame), transport)).ok());
    start_channel(state, kConn);
    EXPECT_TRUE(test::eventually([&] { return !state.runners.generation_of(kConn).has_value(); }));
    return found->value_or(state.status.get(kConn).value_or(""));
  }

  std::vector<std::int64_t> waits_seen() {
    std::lock_guard lock(mu);
    return waits;
  }

  std::atomic<std::int64_t> clock_s{1000};
  std::atomic<int> runs{0};
  std::vector<std::int64_t> waits;  // guarded by mu
};

RunnerFrame telegram_like() {
  return RunnerFrame{.failure_log = "Telegram channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, "Telegram rejected this bot token."}},
                     .after_clean = AfterCleanRun::again_from_two};
}

TEST_F(Frame, FailuresWaitLongerEachTimeUpToAMinute) {
  run(telegram_like(), std::vector<Step>(7, Step{"network down"}));
  EXPECT_EQ(waits_seen(), (std::vector<std::int64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(runs, 8);
  EXPECT_NE(log_text().find("Telegram channel unavailable: network down"), std::string::npos);
}

TEST_F(Frame, ARejectedCredentialStopsAtOnceAndStaysShown) {
  run(telegram_like(), {{"network down"}, {"Telegram rejected this bot token."}, {"never reached"}});
  EXPECT_EQ(waits_seen(), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(state.status.get(kConn), "Telegram rejected this bot token.");
}

TEST_F(Frame, CleanRunsAndLongRunsDecideTheNextWait) {
  struct Case {
    std::string name;
    RunnerFrame frame;
    std::vector<Step> script;
    std::vector<std::int64_t> waits;
    int runs;
  };
  RunnerFrame keeps = telegram_like();
  keeps.after_clean = AfterCleanRun::again;
  RunnerFrame stops = telegram_like();
  stops.after_clean = AfterCleanRun::stop;
  RunnerFrame long_run = telegram_like();
  long_run.after_clean = AfterCleanRun::again;
  long_run.long_run_reset = seconds(120);
  const std::vector<Case> cases{
      {"a clean run starts over at 2", telegram_like(), {{"x"}, {"x"}, {std::nullopt}, {"x"}}, {2, 4, 2, 4}, 5},
      {"a clean run keeps the delay", keeps, {{"x"}, {"x"}, {std::nullopt}, {"x"}}, {2, 4, 8, 16}, 5},
      {"a clean run stops", stops, {{"x"}, {std::nullopt}, {"x"}}, {2}, 2},
      {"over the limit starts at 2", long_run, {{"x"}, {"x"}, {"x", seconds(600)}}, {2, 4, 2, 4}, 4},
      {"exactly the limit does not", long_run, {{"x"}, {"x"}, {"x", seconds(120)}}, {2, 4, 8, 16}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame fresh;
    fresh.run(c.frame, c.script);
    EXPECT_EQ(fresh.waits_seen(), c.waits);
    EXPECT_EQ(fresh.runs, c.runs);
  }
}

// DingTalk's rule: an error after a run of more than 120 s is logged and retried, but the
// status keeps what the run showed; a short run or a stop shows the error.
TEST_F(Frame, ALongRunCanLeaveItsStatusShown) {
  RunnerFrame keeps = telegram_like();
  keeps.after_clean = AfterCleanRun::again;
  keeps.long_run_reset = seconds(120);
  keeps.long_run_keeps_status = true;
  struct Case {
    std::string name;
    std::string error;
    std::int64_t lasts_s;
    std::string status;
  };
  const std::vector<Case> cases{
      {"a long run keeps Connected", "dropped", 121, "Connected"},
      {"a run of exactly the limit shows the error", "dropped", 120, "dropped"},
      {"a stop shows the error after a long run", "Telegram rejected this bot token.", 600,
       "Telegram rejected this bot token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame fresh;
    EXPECT_EQ(fresh.status_after_one_run(keeps, Step{c.error, seconds(c.lasts_s)}), c.status);
  }
}

TEST_F(Frame, TheConnectionsSecretsAreReadOffTheIoThreads) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto on_io_threads = std::make_shared<std::atomic<int>>(0);
  store->on_read = [reads, on_io_threads, io = runtime.io().get_executor()] {
    ++*reads;
    if (io.running_in_this_thread()) ++*on_io_threads;
  };
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "123456789:AA").ok());
  run(telegram_like(), {Step{"network down"}}, "telegram");
  EXPECT_EQ(runs, 2);
  EXPECT_GT(*reads, 0);
  EXPECT_EQ(*on_io_threads, 0);
}

TEST(StopRules, TestsAreTriedByKind) {
  const std::vector<StopTest> nostr{{StopTest::Kind::starts_with, "This "},
                                    {StopTest::Kind::is_exactly, "Matrix rejected this access token."},
                                    {StopTest::Kind::contains, "is not a relay address"}};
  const std::vector<std::pair<std::string, bool>> cases{
      {"This nsec private key is not valid.", true},
      {"This", false},
      {"Matrix rejected this access token.", true},
      {"Matrix rejected this access token. Again", false},
      {"wss:x is not a relay address. Relays start with wss://.", true},
      {"Could not reach the relay.", false},
  };
  for (const auto& [text, stops] : cases) EXPECT_EQ(stop_rule_matches(nostr, text), stops) << text;
  EXPECT_FALSE(stop_rule_matches({}, "anything"));
}

TEST_F(Frame, AFailedReplyStaysShownOverAReconnect) {
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"Companion reply failed", "Companion reply failed"},
           {"Companion model unavailable", "Companion model unavailable"},
           {"Starting", "Connected"}}) {
    state.status.set(kConn, before);
    mark_connected(state, kConn);
    EXPECT_EQ(state.status.get(kConn), after);
  }
}

// A companion's failure that comes while a runner marks itself connected is never covered
// by its "Connected": the look at the status and the write are one step.
TEST_F(Frame, AFailedReplyThatComesDuringAConnectStaysShown) {
  std::atomic<int> round{0};
  std::atomic<int> marked{0};
  constexpr int kRounds = 20'000;
  std::thread runner([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (round.load() < i) {
      }
      mark_connected(state, kConn);
      marked = i;
    }
  });
  int covered = 0;
  for (int i = 1; i <= kRounds; ++i) {
    state.status.set(kConn, "Starting");
    round = i;
    // The failure comes a little later each round, so some rounds meet the connect halfway.
    for (std::atomic<int> spin{0}; spin.load(std::memory_order_relaxed) < i % 400;)
      spin.fetch_add(1, std::memory_order_relaxed);
    set_channel_status(state, kConn, "Companion reply failed");
    while (marked.load() < i) {
    }
    covered += state.status.get(kConn) != "Companion reply failed";
  }
  runner.join();
  EXPECT_EQ(covered, 0) << "rounds whose failure the connect covered";
}

}  // namespace
}  // namespace qv::channels::test_support
