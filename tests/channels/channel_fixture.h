#pragma once
// The channel core in one process for tests: its own folders and in-memory credential store,
// a runtime, the area's state with the services a test scripts (the companion's turn, the
// settings, the decision model), recorded events, and an in-test adapter that plays the
// platform: it runs each inbound message through the outbox protocol and records what it
// was asked to send, or fails sends while told to.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/channels/bluebubbles/bluebubbles.h"
#include "app/channels/connections.h"
#include "app/channels/discord/discord.h"
#include "app/channels/gate.h"
#include "app/channels/matrix/channel.h"
#include "app/channels/mattermost/mattermost.h"
#include "app/channels/outbox.h"
#include "app/channels/registries.h"
#include "app/channels/signal/signal.h"
#include "app/channels/slack/slack.h"
#include "app/channels/store.h"
#include "app/channels/telegram/runner.h"
#include "app/channels/web/web_channels.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"
#include "tests/support/flaky_store.h"
#include "tests/support/program_child.h"
#include "tests/channels/scripted_ports.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_time.h"
#include "tests/support/temp_dir.h"

namespace qv::channels::test_support {

using namespace std::chrono_literals;

inline constexpr std::string_view kConn = "0123456789abcdef0123456789abcdef";

// Runs a coroutine on a strand of its own, as the runtime runs a spawned task, and waits for
// its result. A run's branches on its executor (a socket's reader beside its writer) then never
// run at once, as in the program.
template <class T>
T run_on(AsyncRuntime& runtime, Task<T> task) {
  return asio::co_spawn(asio::make_strand(runtime.io()), std::move(task), asio::use_future).get();
}

// `paused = true` pauses everything in the live settings the channels read.
class PauseSwitch {
 public:
  explicit PauseSwitch(settings::Shared& live) : live_(live) {}
  PauseSwitch& operator=(bool on) {
    settings::Settings s = live_.settings();
    s.paused_all = on;
    live_.store(std::move(s));
    return *this;
  }

 private:
  settings::Shared& live_;
};

// What the in-test adapter was asked to put on the platform.
struct SentText {
  std::string target;
  std::string text;
  bool operator==(const SentText&) const = default;
};

class ChannelFixture : public ::testing::Test {
 protected:
  // The in-test platform: records what it is asked to send, or refuses while told to.
  class RecordingSender final : public ChannelSender {
   public:
    explicit RecordingSender(ChannelFixture& fixture) : fixture_(fixture) {}
    Task<SendResult> send(std::string, ChannelSettings settings, std::string target,
                          std::string text) const override {
      std::lock_guard lock(fixture_.mu);
      fixture_.dispatched.push_back({target, text});
      fixture_.dispatched_settings.push_back(settings);
      if (fixture_.sends_fail) co_return fail("The platform refused the message.");
      co_return SendResult();
    }

   private:
    ChannelFixture& fixture_;
  };

  ChannelFixture() {
    state.services.events = &events;
    state.services.companions = &companion_store;
    state.services.settings = &live_settings;
    scripted_time.on_unix_ms = [this] { return now_ms.load(); };
    state.services.time = &scripted_time;
    state.services.chat = &chat_port;
    chat_port.run = [this](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
      ChannelTurnRun run;
      {
        std::lock_guard lock(mu);
        turns.push_back(input);
        run = next_turn;
      }
      if (turn_starts_fail) co_return fail("The companion could not be loaded.");
      co_return run;
    };
    chat_port.append = [this](std::string key, std::string text) {
      std::lock_guard lock(mu);
      appended.emplace_back(std::move(key), std::move(text));
    };
    // The platform side of every provider the tests use.
    for (const char* provider : {"telegram", "slack", "discord", "signal", "mattermost", "webhook", "googlechat",
                                 "matrix", "bluebubbles"}) {
      EXPECT_TRUE(state.senders.add(provider, std::make_shared<RecordingSender>(*this)).ok());
    }
    // The adapters' own checks of those providers, in front of the in-test platform.
    for (auto [provider, traits] : {std::pair{"telegram", &telegram::telegram_traits}, std::pair{"slack", &slack::slack_traits},
                                    std::pair{"discord", &discord::discord_traits}, std::pair{"signal", &signal::signal_traits},
                                    std::pair{"mattermost", &mattermost::mattermost_traits}, std::pair{"webhook", &web::webhook_traits},
                                    std::pair{"matrix", &matrix::matrix_traits}, std::pair{"bluebubbles", &bluebubbles::bluebubbles_traits}})
      EXPECT_TRUE(state.traits.add(provider, traits()).ok());
    auto companion = companions::load_companion(companion_store, "quon", companion_settings());
    EXPECT_TRUE(companion.ok());
    if (companion) quon = *companion;
  }

  ~ChannelFixture() override { runtime.shutdown(5s); }

  companions::CompanionSettings companion_settings() const {
    return companions::companion_settings(settings::default_settings());
  }

  // A connection row; `config` is stored as given.
  ChannelConnection connection(std::string_view provider, std::string_view config = "{}",
                               std::string_view id = kConn, std::string companion = "quon") {
    auto db = state.store.open();
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(db->run("INSERT OR REPLACE INTO channel_connections (id, provider, name, companion_id, enabled, config) "
                        "VALUES (?1, ?2, 'Test chat', ?3, 1, ?4)",
                        id, provider, companion, config)
                    .ok());
    auto found = find_channel_connection(state, id);
    EXPECT_TRUE(found.ok() && *found);
    return found.ok() && *found ? **found : ChannelConnection{};
  }

  void allow(std::string_view sender, std::string_view role, std::string_view id = kConn) {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("INSERT OR REPLACE INTO channel_allowed (connection_id, sender_id, role, sender_name) "
                        "VALUES (?1, ?2, ?3, 'Ana')",
                        id, sender, role)
                    .ok());
  }

  std::int64_t count(std::string_view sql) {
    auto db = state.store.open();
    EXPECT_TRUE(db.ok());
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.ok());
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return st->int64(0);
  }

  GateOutcome gate(const ChannelConnection& c, InboundMessage m) {
    return run_on(runtime, handle_channel_message(state, c, std::move(m)));
  }

  // The in-test adapter: one inbound message through the outbox protocol.
  std::vector<SentText> deliver(const ChannelConnection& c, std::string key, InboundMessage m) {
    std::vector<SentText> sent;
    ReplySend send = [this, &sent](std::string target, std::string text) -> Task<SendResult> {
      sent.push_back({target, text});
      if (platform_fails) {
        SendError down(fail("The platform is down."));
        down.delivered_bytes = platform_took;
        co_return down;
      }
      co_return SendResult();
    };
    run_on(runtime, answer_inbound_message(state, c, std::move(key), std::move(m), std::move(send)));
    return sent;
  }

  std::string log_text() const {
    std::ifstream in(app_log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Time stands still but for what the test grants: a wait of the code under test passes once
  // the grant covers it, and waits for the next grant otherwise. A test grants time only once
  // the event it waits for happened.
  void granted_time() {
    scripted_time.on_steady = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
    };
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      for (;;) {
        auto now = clock_ms.load();
        if (granted_ms.load() - now >= d.count() && clock_ms.compare_exchange_strong(now, now + d.count())) co_return;
        co_await sleep_for(std::chrono::milliseconds(1));
      }
    };
  }
  void grant(std::chrono::milliseconds d) { granted_ms += d.count(); }

  // From here on every companion turn waits, once begun, until `release_turns`.
  void hold_turns() {
    chat_port.run = [this](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
      {
        std::lock_guard lock(mu);
        turns.push_back(input);
      }
      co_await turns_held->wait();
      std::lock_guard lock(mu);
      co_return next_turn;
    };
  }
  void release_turns() { turns_held->request(); }
  // Declared after a run the test started on its own thread: however the test ends, the held
  // turns and the frozen clock go on, so the run can end before its thread is joined.
  struct LetGo {
    ChannelFixture& fixture;
    ~LetGo() {
      fixture.release_turns();
      fixture.grant(std::chrono::hours(24));
    }
  };
  // A session run on a thread of its own while every turn is held, the turns let go once
  // `done` holds (or 20 s passed): whether `done` held while they waited, and how the session
  // ended (none when it had not within a minute).
  struct HeldTurnsRun {
    bool done_while_held = false;
    std::optional<Result<void>> ended;
  };
  HeldTurnsRun run_holding_turns(std::function<Result<void>()> session, std::function<bool()> done) {
    hold_turns();
    auto running = std::async(std::launch::async, std::move(session));
    const LetGo let_go{*this};
    HeldTurnsRun out;
    out.done_while_held = test::eventually(std::move(done), std::chrono::seconds(20));
    release_turns();
    if (running.wait_for(std::chrono::minutes(1)) == std::future_status::ready) out.ended = running.get();
    return out;
  }

  std::vector<ChannelTurnInput> turns_seen() {
    std::lock_guard lock(mu);
    return turns;
  }
  std::vector<SentText> dispatched_texts() {
    std::lock_guard lock(mu);
    return dispatched;
  }

  test::TempAppDirs dirs;
  std::shared_ptr<test::FlakyStore> store = std::make_shared<test::FlakyStore>();
  companions::CompanionsStore companion_store;
  AsyncRuntime runtime{2, 2};
  ChannelsState state{&runtime, settings::Credentials(store)};
  test::RecordingSink events;
  settings::Shared live_settings;
  PauseSwitch paused{live_settings};
  std::atomic<std::int64_t> now_ms{1'800'000'000'000};
  // The wall clock reads `now_ms`; a test scripts the sleeps and the steady clock on it.
  test::ScriptedTime scripted_time;
  std::atomic<bool> turn_starts_fail{false};
  std::atomic<bool> sends_fail{false};
  std::atomic<bool> platform_fails{false};
  // The bytes at the start of a reply the failing platform took (the pieces that went).
  std::atomic<std::size_t> platform_took{0};
  companions::Companion quon;
  // The chat engine the turns run on; the other ports stay unset unless a test points the
  // state at them. Members, so a task the runtime still runs never outlives them.
  ScriptedChat chat_port;
  ScriptedDecisions decisions_port;
  ScriptedThreads threads_port;
  ScriptedTasks tasks_port;
  ScriptedApprovals approvals_port;
  ScriptedMenus menus_port;
  ScriptedCommands commands_port;

  std::mutex mu;
  std::shared_ptr<StopSignal> turns_held = std::make_shared<StopSignal>();
  std::atomic<std::int64_t> clock_ms{0};
  std::atomic<std::int64_t> granted_ms{0};
  ChannelTurnRun next_turn{.reply = "Hello from Quon."};  // guarded by mu
  std::vector<ChannelTurnInput> turns;                      // guarded by mu
  std::vector<std::pair<std::string, std::string>> appended;  // guarded by mu
  std::vector<SentText> dispatched;                         // guarded by mu
  std::vector<ChannelSettings> dispatched_settings;         // guarded by mu
};

}  // namespace qv::channels::test_support
