// The Yuanbao runner against a loopback bot platform that checks the signed sign-in, on an
// injected clock: a connection ends on its third unanswered heartbeat tick, and after a
// minute or more that ending is routine (logged, the status kept, the next connection 1 s
// later); pushes are acknowledged before they are read, their times read as milliseconds
// from 10^12 on and as seconds below, repeats dropped, and the rest answered over the
// socket; a kick-out within the first minute is a failure and after it routine; a rejecting
// close code stops the runner at any age, and so does a refused sign-in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/lifecycle.h"
#include "app/channels/yuanbao/runner.h"
#include "app/core/json.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/yuanbao_peer.h"

namespace qv::channels {
using namespace yuanbao;
namespace {

using namespace std::chrono_literals;

class YuanbaoRunner : public test_support::ChannelFixture {
 protected:
  YuanbaoRunner() {
    EXPECT_TRUE(add_yuanbao_channel(state).ok());
    scripted_time.on_steady = [this] { return start + std::chrono::milliseconds(clock_ms.load()); };
    // Every wait passes in a second of real time, enough for the peer's answer even on a busy
    // machine (the bind has one wait only); a frame that comes first cuts the wait short.
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      co_await sleep_for(1s);
      clock_ms += d.count();
    };
  }
  void serve(test::YuanbaoPeer::Options options, test::YuanbaoPeer::AfterBind after_bind = {}) {
    peer = std::make_unique<test::YuanbaoPeer>(std::move(options), std::move(after_bind));
    base.emplace("QUONVELLI_YUANBAO_URL", peer->api_url());
  }
  bool run_runner(std::string secret = "yb-secret", std::chrono::seconds limit = 90s) {
    EXPECT_TRUE(store_channel_secret(state.credentials(), test_support::kConn, "appSecret", secret).ok());
    connection("yuanbao", R"({"appId":"yb-app"})");
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "yuanbao",
                          .connection_id = std::string(test_support::kConn), .generation = 1};
    YuanbaoSeams seams{.socket_url = peer->socket_url()};
    // On a strand, as the runtime runs a channel's runner: its socket reader, writes and close
    // must not run on the two I/O threads at once.
    auto done = asio::co_spawn(asio::make_strand(runtime.io()), yuanbao_runner(seams)(context), asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }
  void disable() {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", test_support::kConn).ok());
  }
  std::size_t heads(std::string_view command, std::uint64_t type) const {
    std::size_t n = 0;
    for (const auto& h : peer->received()) n += h.command == command && h.type == type ? 1 : 0;
    return n;
  }
  std::size_t waits_of(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), d));
  }

  std::unique_ptr<test::YuanbaoPeer> peer;
  std::optional<test::ScopedEnv> base;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> clock_ms{0};
  std::vector<std::chrono::milliseconds> waits;  // guarded by mu
};

TEST_F(YuanbaoRunner, TheThirdUnansweredTickEndsAConnectionThatThenCountsAsEndedWell) {
  serve({.answer_pings = false}, [this](std::size_t n) {
    if (n == 2) disable();
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(run_runner());
  EXPECT_EQ(heads("auth-bind", 0), 2u) << log_text();
  EXPECT_EQ(heads("ping", 0), 4u) << "two pings a connection; the third tick ends it";
  const std::string log = log_text();
  std::size_t ended = 0;
  for (auto at = log.find("Yuanbao connection ended: Yuanbao stopped answering heartbeats; reconnecting.");
       at != std::string::npos; at = log.find("Yuanbao connection ended:", at + 1))
    ++ended;
  EXPECT_EQ(ended, 2u) << log;
  EXPECT_EQ(log.find("Yuanbao channel unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("Yuanbao connected as bot bot-77"), std::string::npos);
  EXPECT_EQ(state.status.get(test_support::kConn), std::optional<std::string>("Connected")) << "a routine end keeps the status";
  EXPECT_EQ(waits_of(1000ms), 2u) << "the next connection 1 s later";
  EXPECT_EQ(waits_of(2000ms), 0u) << "no failure back-off";
}

TEST_F(YuanbaoRunner, PushesAreAcknowledgedFilteredByTimeAndAnsweredUntilARejectingClose) {
  allow("u-ana", "owner");
  const auto text = [](std::string id, std::uint64_t time, std::string words) {
    return test::YuanbaoPeer::text_body("u-ana", "Ana", id, time, words);
  };
  // `since` is the fixture's now, 1.8e12 ms.
  serve({.close_after_replies = 2, .close_code = 4019}, [text](std::size_t n) {
    if (n != 1) return std::vector<std::string>{};
    return std::vector<std::string>{
        test::YuanbaoPeer::push("inbound_message", "f1", text("p-a", 1'800'000'001, "seconds after"), true),
        test::YuanbaoPeer::push("inbound_message", "f2", text("p-b", 1'799'999'999'000, "ms before"), true),
        test::YuanbaoPeer::push("inbound_message", "f3", text("p-c", 1'799'999'999, "seconds before"), false),
        test::YuanbaoPeer::push("inbound_message", "f4", text("p-d", 1'800'000'000'500, "ms after"), false),
        test::YuanbaoPeer::push("inbound_message", "f5", text("p-a", 1'800'000'001, "seconds after"), true),
        test::YuanbaoPeer::push("inbound_message", "f6", "\x0b", true),
    };
  });
  ASSERT_TRUE(run_runner()) << "a rejecting close stops the runner";
  std::vector<std::string> asked;
  for (const auto& t : turns_seen()) asked.push_back(t.text);
  EXPECT_EQ(asked, (std::vector<std::string>{"seconds after", "ms after"})) << log_text();
  const auto replies = peer->replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].command, "send_c2c_message");
  EXPECT_EQ(replies[0].target, "u-ana");
  EXPECT_EQ(replies[0].bot_id, "bot-77");
  EXPECT_EQ(replies[0].element_field, 5u);
  EXPECT_EQ(replies[0].text, "Hello from Quon.");
  EXPECT_EQ(heads("inbound_message", 3), 4u) << "every push that asks is acknowledged, read or not";
  EXPECT_EQ(state.status.get(test_support::kConn),
            std::optional<std::string>(
                "Yuanbao rejected this bot's connection (code 4019). Check the bot in the Yuanbao app, then reconnect."));
  EXPECT_EQ(heads("auth-bind", 0), 1u) << "no second connection";
  auto saved = load_connection_state(state.store, test_support::kConn);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->dump(), R"({"since":1800000000000})");
}

// A reply Yuanbao refuses once is not dropped: it waits with the chat's waiting replies and
// goes again through the live connection, without a second turn.
TEST_F(YuanbaoRunner, AReplyYuanbaoRefusesOnceIsSentAgainNotDropped) {
  allow("u-ana", "owner");
  serve({.close_after_replies = 2, .close_code = 4019, .refuse_first_replies = 1}, [](std::size_t n) {
    if (n != 1) return std::vector<std::string>{};
    return std::vector<std::string>{test::YuanbaoPeer::push(
        "inbound_message", "f1", test::YuanbaoPeer::text_body("u-ana", "Ana", "p-a", 1'800'000'001, "hi"), true)};
  });
  ASSERT_TRUE(run_runner("yb-secret", 30s)) << log_text();
  const auto replies = peer->replies();
  ASSERT_EQ(replies.size(), 2u) << log_text();
  EXPECT_EQ(replies[0].text, "Hello from Quon.");
  EXPECT_EQ(replies[1].text, "Hello from Quon.");
  EXPECT_EQ(replies[1].target, "u-ana");
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(log_text().find("Yuanbao channel turn failed"), std::string::npos) << log_text();
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
}

TEST_F(YuanbaoRunner, AnEndingWithinTheFirstMinuteIsAFailureAndARejectionStopsAtAnyAge) {
  const std::string kickout = test::YuanbaoPeer::push("kickout", "k-1", "", true);
  const std::string rejected = std::string(test::GatewayPeer::kCloseWith) + "4019";
  const std::string signed_out = "Yuanbao signed this bot out (another client connected); reconnecting.";
  const std::string rejection =
      "Yuanbao rejected this bot's connection (code 4019). Check the bot in the Yuanbao app, then reconnect.";
  struct Case {
    std::string name;
    std::size_t after_ping;  // pings come every 30 s from the bind
    std::string ending;
    std::string status;      // at the second bind, or when the runner stopped
    std::size_t binds;
    bool logged_as_ended;
    std::chrono::milliseconds next_wait;
  };
  const std::vector<Case> cases{
      {"kicked out after 30 s", 1, kickout, signed_out, 2, false, 2000ms},
      {"kicked out after 90 s", 3, kickout, "Connected", 2, true, 1000ms},
      {"rejected after 90 s", 3, rejected, rejection, 1, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      waits.clear();
    }
    auto status = std::make_shared<std::string>();
    serve({.after_ping = c.after_ping, .after_ping_frames = {c.ending}}, [this, status](std::size_t n) {
      if (n == 2) {
        *status = state.status.get(test_support::kConn).value_or("");
        disable();
      }
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(run_runner());
    EXPECT_EQ(heads("auth-bind", 0), c.binds);
    if (c.binds == 1) *status = state.status.get(test_support::kConn).value_or("");
    EXPECT_EQ(*status, c.status);
    if (c.logged_as_ended) {
      EXPECT_NE(log_text().find("Yuanbao connection ended: " + signed_out), std::string::npos) << log_text();
    }
    if (c.next_wait.count() > 0) {
      EXPECT_GE(waits_of(c.next_wait), 1u);
    }
    if (c.next_wait == 1000ms) {
      EXPECT_EQ(waits_of(2000ms), 0u);
    }
    if (c.next_wait == 2000ms) {
      EXPECT_EQ(waits_of(1000ms), 0u);
    }
    state.status.remove(test_support::kConn);
    ASSERT_TRUE(delete_channel_secret(state.credentials(), test_support::kConn, "appSecret").ok());
  }
}

TEST_F(YuanbaoRunner, ARefusedSignInStopsTheRunner) {
  serve({});
  ASSERT_TRUE(run_runner("not-the-secret"));
  EXPECT_EQ(peer->sign_ins(), 1u);
  EXPECT_EQ(peer->refused_signatures(), 1u);
  EXPECT_EQ(state.status.get(test_support::kConn),
            std::optional<std::string>("Yuanbao rejected this App ID or App Secret (code 40001: signature mismatch)."));
  EXPECT_EQ(heads("auth-bind", 0), 0u);
}

}  // namespace
}  // namespace qv::channels
