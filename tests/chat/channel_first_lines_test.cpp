// First lines in messaging-channel chats: the line a channel turn holds from its start goes
// out when the turn wants it or has run 6 seconds, and is dropped when the turn ends first or
// a newer turn replaces it; a channel turn sends at most one first line, through the chat.
// The wait's clock is injected, and its timer never ends on its own unless a case lets it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/first_lines.h"
#include "app/chat/turn_loop.h"
#include "app/core/log.h"
#include "app/memory/memory.h"
#include "tests/providers/helpers.h"
#include "tests/support/instant_time.h"
#include "tests/support/chat_ports.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeld = "Checking your agenda for Friday now.";

bool within(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string log_text() {
  std::ifstream in(app_log_path());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ChannelFirstLines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    lines.on_route = [this](std::string_view key) -> std::optional<ChannelRoute> {
      std::lock_guard lock(mu);
      auto it = routes.find(std::string(key));
      if (it == routes.end()) return std::nullopt;
      return it->second;
    };
    lines.on_send = [this](ChannelRoute route, std::string line) -> Task<Result<void>> {
      std::lock_guard lock(mu);
      sent.push_back(route.connection_id + "/" + route.chat_key + ": " + line);
      if (sends_fail) co_return fail("The platform refused the message.");
      co_return ok();
    };
  }

  // A thread of its own per case: the cases share the registries.
  std::string thread(std::string_view name) {
    const std::string key = "quon:custom:channel:conn-" + std::string(name) + ":chat";
    std::lock_guard lock(mu);
    routes[key] = ChannelRoute{"conn-" + std::string(name), "chat"};
    return key;
  }
  void end_route(const std::string& key) {
    std::lock_guard lock(mu);
    routes.erase(key);
  }
  std::vector<std::string> sent_lines() {
    std::lock_guard lock(mu);
    return sent;
  }

  // The wait's clock: `now` moves only when a timer that `ends` lets end runs out.
  class WaitClock final : public TimeSource {
   public:
    WaitClock(ChannelFirstLines& f, bool ends) : f_(&f), ends_(ends) {}
    std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
    Clock::time_point steady() const override { return Clock::time_point(std::chrono::nanoseconds(f_->now_ns.load())); }
    Task<void> sleep(std::chrono::nanoseconds d) const override {
      {
        std::lock_guard lock(f_->mu);
        f_->timers.push_back(d);
      }
      if (ends_) {
        f_->now_ns += d.count();
        co_return;
      }
      co_await f_->never.wait();
    }
    void wait(std::chrono::nanoseconds) const override {}

   private:
    ChannelFirstLines* f_;
    bool ends_;
  };
  const TimeSource& clock(bool ends) { return ends ? ending_clock : stuck_clock; }
  std::vector<std::chrono::nanoseconds> timers_set() {
    std::lock_guard lock(mu);
    return timers;
  }
  Clock::time_point at(std::chrono::nanoseconds ago) {
    return Clock::time_point(std::chrono::nanoseconds(now_ns.load())) - ago;
  }

  FirstLineWriter writes(std::optional<std::string> line) {
    return [line]() -> Task<std::optional<std::string>> { co_return line; };
  }

  std::future<void> hold(const std::string& key, ChannelFirstLineTicket ticket, Clock::time_point started,
                         FirstLineWriter write, bool timer_ends) {
    return asio::co_spawn(h.rt.executor(),
                          delayed_channel_first_line(registries, &lines, key, std::move(ticket), started, std::move(write),
                                                     clock(timer_ends)),
                          asio::use_future);
  }

  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  test::FakeChannelLines lines;
  std::shared_ptr<FirstLineRegistries> registries = std::make_shared<FirstLineRegistries>();
  StopSignal never;
  std::atomic<std::int64_t> now_ns{1'000'000'000'000};
  WaitClock ending_clock{*this, true}, stuck_clock{*this, false};
  test::InstantSleeps instant_time;
  std::atomic<bool> sends_fail{false};

  std::mutex mu;
  std::map<std::string, ChannelRoute> routes;  // guarded by mu
  std::vector<std::string> sent;               // guarded by mu
  std::vector<std::chrono::nanoseconds> timers;  // guarded by mu
};

// The held line waits on one timer for the rest of the 6 s; a turn that reaches its work
// without a line of its own wants it, and it goes out at once, without another timer.
TEST_F(ChannelFirstLines, AWantedLineGoesOutAtOnce) {
  const std::string key = thread("wanted");
  auto done = hold(key, registries->waits.begin(key), at(0s), writes(std::string(kHeld)), false);
  ASSERT_TRUE(within(5s, [&] { return timers_set().size() == 1; }));
  EXPECT_EQ(timers_set()[0], 6s);
  EXPECT_TRUE(sent_lines().empty());

  ASSERT_TRUE(registries->waits.want_line(key));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent_lines(), std::vector<std::string>{"conn-wanted/chat: " + std::string(kHeld)});
  EXPECT_EQ(timers_set().size(), 1u);
  EXPECT_EQ(registries->sent.find(key), std::string(kHeld));
  EXPECT_FALSE(registries->waits.find(key));
  EXPECT_NE(log_text().find("ui  a channel turn sent its first line now"), std::string::npos);
  // The turn's own line, later, says nothing more.
  auto again = say_channel_first_line(*chat, registries, &lines, {}, key, "On it.", {});
  EXPECT_FALSE(again.late);
  EXPECT_EQ(sent_lines().size(), 1u);
}

// Without being wanted, the line goes out once the turn has run 6 whole seconds.
TEST_F(ChannelFirstLines, AHeldLineGoesOutAfterSixWholeSeconds) {
  const struct {
    const char* name;
    std::chrono::nanoseconds ran;  // how long the turn had run when the line was written
    std::vector<std::chrono::nanoseconds> timers;
  } cases[] = {
      {"fresh", 0s, {6s}},
      {"5.9 s", 5900ms, {100ms}},
      {"6 s", 6s, {}},
      {"a minute", 60s, {}},
  };
  for (const auto& tc : cases) {
    const std::string key = thread(tc.name);
    {
      std::lock_guard lock(mu);
      timers.clear();
    }
    auto done = hold(key, registries->waits.begin(key), at(tc.ran), writes(std::string(kHeld)), true);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << tc.name;
    EXPECT_EQ(timers_set(), tc.timers) << tc.name;
    EXPECT_EQ(sent_lines().back(), "conn-" + std::string(tc.name) + "/chat: " + std::string(kHeld)) << tc.name;
    EXPECT_FALSE(registries->waits.find(key)) << tc.name;
  }
  EXPECT_EQ(sent_lines().size(), 4u);
}

// A turn that ends before it wanted its line, or whose line the model declined, sends nothing;
// its wait is gone afterwards either way.
TEST_F(ChannelFirstLines, ATurnThatEndsFirstOrNeedsNoWorkSendsNothing) {
  const std::string ended = thread("ended");
  auto ticket = registries->waits.begin(ended);
  const std::uint64_t serial = ticket.serial;
  auto done = hold(ended, std::move(ticket), at(0s), writes(std::string(kHeld)), false);
  ASSERT_TRUE(within(5s, [&] { return timers_set().size() == 1; }));
  // What the reply turn does when it ends: the thread leaves the registry, its wait goes.
  end_route(ended);
  registries->waits.end(ended, serial);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

  const std::string declined = thread("declined");
  auto none = hold(declined, registries->waits.begin(declined), at(0s), writes(std::nullopt), true);
  ASSERT_EQ(none.wait_for(5s), std::future_status::ready);

  EXPECT_TRUE(sent_lines().empty());
  EXPECT_FALSE(registries->waits.find(ended));
  EXPECT_FALSE(registries->waits.find(declined));
  EXPECT_FALSE(registries->sent.find(ended));
}

// A newer message of the chat starts a newer turn: the older turn's line is dropped at once
// and the newer turn's wait stays, even when the older turn ends after.
TEST_F(ChannelFirstLines, ANewerTurnDropsTheOlderTurnsLine) {
  const std::string key = thread("newer");
  auto older = registries->waits.begin(key);
  const std::uint64_t older_serial = older.serial;
  auto done = hold(key, std::move(older), at(0s), writes(std::string(kHeld)), false);
  ASSERT_TRUE(within(5s, [&] { return timers_set().size() == 1; }));

  auto newer = registries->waits.begin(key);
  EXPECT_GT(newer.serial, older_serial);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent_lines().empty());
  ASSERT_TRUE(registries->waits.find(key));
  EXPECT_EQ(registries->waits.find(key)->serial, newer.serial);

  registries->waits.end(key, older_serial);
  EXPECT_TRUE(registries->waits.find(key));
  registries->waits.end(key, newer.serial);
  EXPECT_FALSE(registries->waits.find(key));
}

// The turn's own line before its tools: one of 1 to 500 characters is sent (dashes
// replaced); none, or a longer one, wants the held line, or without a held line gets one
// written and sent. A turn that sent its line, or that ended, sends nothing more.
TEST_F(ChannelFirstLines, ATurnsOwnLineIsSentOnceThroughTheChat) {
  constexpr std::string_view kWritten = "Looking at the Porto timetable now.";
  ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
  std::atomic<int> asked{0};
  peer.set_handler([&](const test::RecordedRequest&) {
    ++asked;
    return FakeProvider::chat_completion(std::string(kWritten));
  });
  const providers::ResolvedEngine engine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                         "gpt-test", std::nullopt, providers::kDialectOpenAi};
  const std::string long_line(501, 'a');
  const struct {
    const char* name;
    std::string candidate;
    bool held;  // the turn holds a line of its start
    std::optional<std::string> sent;
    bool wanted;
  } cases[] = {
      {"offered", "  Checking \u2014 one moment  ", false, "Checking, one moment", false},
      {"500 characters", std::string(500, 'b'), true, std::string(500, 'b'), false},
      {"none, held", "", true, std::nullopt, true},
      {"too long, held", long_line, true, std::nullopt, true},
      {"none, nothing held", "", false, std::string(kWritten), false},
  };
  for (const auto& tc : cases) {
    const std::string key = thread(tc.name);
    std::optional<ChannelFirstLineTicket> ticket;
    if (tc.held) ticket = registries->waits.begin(key);
    const auto before = sent_lines().size();
    const int asked_before = asked.load();
    auto started = say_channel_first_line(*chat, registries, &lines, step_line_asker(h.io, engine), key, tc.candidate, {});
    if (started.late) test::run(h.rt, [](Task<void> t) -> Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(*started.late)));
    auto now_sent = sent_lines();
    if (tc.sent) {
      ASSERT_EQ(now_sent.size(), before + 1) << tc.name;
      EXPECT_EQ(now_sent.back(), "conn-" + std::string(tc.name) + "/chat: " + *tc.sent) << tc.name;
      EXPECT_EQ(registries->sent.find(key), tc.sent) << tc.name;
    } else {
      EXPECT_EQ(now_sent.size(), before) << tc.name;
    }
    EXPECT_EQ(asked.load() - asked_before, tc.sent == std::string(kWritten) ? 1 : 0) << tc.name;
    if (ticket) {
      EXPECT_EQ(registries->waits.find(key)->line_wanted, tc.wanted) << tc.name;
      registries->waits.end(key, ticket->serial);
    }
    // Said once: nothing more in this turn.
    auto again = say_channel_first_line(*chat, registries, &lines, {}, key, "Still on it.", {});
    if (tc.sent) {
      EXPECT_FALSE(again.late) << tc.name;
    }
  }

  // The turn is over: its line has no chat to go to.
  const std::string over = thread("over");
  end_route(over);
  test::run(h.rt, [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  }(deliver_channel_first_line(registries, &lines, over, "Late line.")));
  EXPECT_FALSE(registries->sent.find(over));
}

// A send the platform refuses is logged and still counts as the turn's first line.
TEST_F(ChannelFirstLines, ARefusedSendIsLoggedAndNotRetried) {
  const std::string key = thread("refused");
  sends_fail = true;
  auto run = [&](std::string line) {
    test::run(h.rt, [](Task<void> t) -> Task<bool> {
      co_await std::move(t);
      co_return true;
    }(deliver_channel_first_line(registries, &lines, key, std::move(line))));
  };
  run("On it.");
  run("On it, again.");
  EXPECT_EQ(sent_lines(), std::vector<std::string>{"conn-refused/chat: On it."});
  EXPECT_EQ(registries->sent.find(key), std::string("On it."));
  EXPECT_NE(log_text().find("ui  a channel's first line could not be sent: The platform refused the message."),
            std::string::npos);
}

// Each program keeps its own first lines: a turn run with a copy of the program's services
// shares them, while a second program's services see none of them, even on the same thread.
TEST_F(ChannelFirstLines, EachProgramKeepsItsOwnFirstLines) {
  const std::string key = thread("two programs");
  auto finish = [&](Task<void> task) {
    test::run(h.rt, [](Task<void> t) -> Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  };
  TurnServices program;
  const TurnServices turn_copy = program;
  TurnServices other;

  finish(deliver_channel_first_line(turn_copy.first_lines, &lines, key, "On it."));
  EXPECT_EQ(program.first_lines->sent.find(key), std::string("On it."));
  EXPECT_FALSE(other.first_lines->sent.find(key));
  // The second program's turn on the same thread still says its own line.
  auto started = say_channel_first_line(*chat, other.first_lines, &lines, {}, key, "Checking now.", {});
  ASSERT_TRUE(started.late);
  finish(std::move(*started.late));
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{"conn-two programs/chat: On it.",
                                                    "conn-two programs/chat: Checking now."}));

  // A held wait and a going run of one program are not the other's.
  auto ticket = program.first_lines->waits.begin(key);
  EXPECT_FALSE(other.first_lines->waits.want_line(key));
  EXPECT_TRUE(turn_copy.first_lines->waits.want_line(key));
  program.first_lines->runs.add("run-two-programs");
  EXPECT_TRUE(turn_copy.first_lines->runs.contains("run-two-programs"));
  EXPECT_FALSE(other.first_lines->runs.contains("run-two-programs"));
  program.first_lines->waits.end(key, ticket.serial);
  program.first_lines->runs.remove("run-two-programs");
}

// In the turn loop: a channel chat's turn sends the line its model wrote beside its calls
// into the chat while its tool runs, and stores no acknowledgment in the thread.
TEST_F(ChannelFirstLines, AChannelTurnSendsItsLineWhileItsToolsRun) {
  const std::string key = thread("turn");
  ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
  ToolExecutors tools;
  std::vector<std::string> sent_before_tool;
  // The send runs beside the turn; the tool waits (at most 5 s) for it.
  tools.by_name["lookup"] = [&](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && sent_lines().empty(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    sent_before_tool = sent_lines();
    co_return tools::ToolResult{R"({"ok":true})", {}};
  };
  int turn_calls = 0;
  peer.set_handler([&](const test::RecordedRequest&) {
    if (turn_calls++ == 0) return FakeProvider::chat_tool_calls({{"l1", "lookup", "{}"}}, "Checking the agenda now.");
    return FakeProvider::chat_completion("You have two meetings on Friday.");
  });
  StoredMessage user = StoredMessage::object();
  user["role"] = "user";
  user["content"] = "What is on Friday?";
  append_message(*chat, key, std::move(user));
  chat->thread_states.put(key, ThreadState{"run-channel", "opening-" + key, std::nullopt});

  TurnServices services;
  services.io = &h.io;
  services.events = &h.sink;
  services.tools = &tools;
  services.time = &instant_time;
  services.channel_lines = &lines;
  services.first_lines = registries;
  TurnRequest r;
  r.chat = chat.get();
  r.thread_key = key;
  r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                       "gpt-test", std::nullopt, providers::kDialectOpenAi};
  r.api_key = "sk-test";
  r.system_text = "You are a companion.";
  r.companion_id = "quon";
  r.channel_thread = true;
  r.tools.push_back({{"name", "lookup"}, {"input_schema", {{"type", "object"}}}});
  auto out = test::run(h.rt, run_chat_turn(services, std::move(r)));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "You have two meetings on Friday.");
  EXPECT_EQ(sent_before_tool, std::vector<std::string>{"conn-turn/chat: Checking the agenda now."});
  EXPECT_EQ(sent_lines().size(), 1u);
  for (const auto& m : cached_thread_messages(*chat, key)) {
    EXPECT_FALSE(m.value("quonvelli_ack", false)) << m.dump();
  }
  chat->thread_states.remove(key);
}

}  // namespace
}  // namespace qv::chat
