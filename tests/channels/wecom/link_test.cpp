// A WeCom AI bot's live session: answers matched to their commands by request id in any
// order, the 15 s answer limit and the 100 s silence rule on an injected clock, message
// callbacks read into chat keys, and a session against a scripted long connection whose
// refused callback answer falls back to a fresh message for a one-to-one chat and fails the
// turn in a group.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "app/channels/secrets.h"
#include "app/channels/wecom/link.h"
#include "app/core/json.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace wecom;
namespace {

using namespace std::chrono_literals;
using test_support::run_on;

class WecomLinkTest : public test_support::ChannelFixture {
 protected:
  WecomLinkTest() { EXPECT_TRUE(add_wecom_channel(state).ok()); }
  // The services' clock, moved on by every sleep at once.
  void fake_clock() {
    const auto start = std::chrono::steady_clock::now();
    scripted_time.on_steady = [clock = clock, start] { return start + std::chrono::milliseconds(clock->load()); };
    scripted_time.on_sleep = [clock = clock](std::chrono::milliseconds wait) -> Task<void> {
      clock->fetch_add(wait.count());
      co_return;
    };
  }
  // One session of the long connection `c` against `peer`, with the app secret "s".
  Result<void> run_link(const ChannelConnection& c, test::GatewayPeer& peer) {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "wecom", .connection_id = c.id, .generation = 1};
    TransportPass pass{.state = state, .context = context, .connection = c,
                       .settings = ChannelSettings{"wecom", c.config, {{"secret", "s"}}}};
    return test_support::run_on(runtime, run_wecom_at(pass, peer.url("/")));
  }
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST_F(WecomLinkTest, AnswersFindTheirCommandsInAnyOrder) {
  auto link = std::make_shared<WecomLink>(runtime.executor());
  auto first = asio::co_spawn(runtime.executor(), wecom_send(state, link, "aibot_send_msg", "req_a", {{"n", 1}}), asio::use_future);
  auto second = asio::co_spawn(runtime.executor(), wecom_send(state, link, "aibot_send_msg", "req_b", {{"n", 2}}), asio::use_future);
  std::vector<std::string> frames;
  for (int i = 0; i < 2; ++i) frames.push_back(*asio::co_spawn(runtime.executor(), link->writer.pop(), asio::use_future).get());
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames[0], R"({"cmd":"aibot_send_msg","headers":{"req_id":"req_a"},"body":{"n":1}})");
  ASSERT_TRUE(test::eventually([&] {
    return link->answer("req_b", Json{{"headers", {{"req_id", "req_b"}}}, {"errcode", 0}, {"which", "b"}});
  }, 5s));
  ASSERT_TRUE(link->answer("req_a", Json{{"headers", {{"req_id", "req_a"}}}, {"errcode", 0}, {"which", "a"}}));
  EXPECT_EQ(second.get().value()["which"], "b");
  EXPECT_EQ(first.get().value()["which"], "a");
  EXPECT_FALSE(link->answer("req_a", Json::object())) << "an answer nobody waits for is dropped";
}

TEST_F(WecomLinkTest, ACommandEndsWithItsRefusalItsLimitOrTheSession) {
  fake_clock();
  auto link = std::make_shared<WecomLink>(runtime.executor());
  const auto outcome = [&](std::function<void()> then) {
    auto sent = asio::co_spawn(runtime.executor(), wecom_send(state, link, "ping", "req_x", OrderedJson::object()), asio::use_future);
    then();
    auto r = sent.get();
    return r ? std::string() : r.error().message;
  };
  // The frame is on the writer queue (and its waiter entered) once it can be taken.
  const auto take_frame = [&] { return asio::co_spawn(runtime.executor(), link->writer.pop(), asio::use_future).get(); };
  // Nothing answers: the injected clock runs the 15 s out at once.
  EXPECT_EQ(outcome([&] { take_frame(); }), "WeCom did not answer in time.");
  EXPECT_GE(clock->load(), 15'000);
  scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  EXPECT_EQ(outcome([&] {
              take_frame();
              EXPECT_TRUE(link->answer("req_x", Json{{"errcode", 40058}, {"errmsg", " bad content "}}));
            }),
            "WeCom refused the message (bad content, code 40058).");
  EXPECT_EQ(outcome([&] {
              take_frame();
              link->drop_all();
            }),
            "WeCom long connection dropped.");
  link->writer.close();
  EXPECT_EQ(outcome([] {}), "WeCom is not connected right now.");
}

// A later note to a group can never go (the bot answers a group only right after a mention),
// so it refuses for good; a one-to-one chat without a live session waits for one.
TEST_F(WecomLinkTest, ANoteToAGroupRefusesForGoodAndOneWithoutASessionWaits) {
  const ChannelSettings settings{"wecom", OrderedJson{{"botId", "bot-1"}}, {{"secret", "s"}}};
  auto group = run_on(runtime, wecom_send_chat(state, settings, "group:g1", "hi"));
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().message, "WeCom only lets the bot answer a group right after someone mentions it.");
  EXPECT_TRUE(group.error().refused_for_good());
  auto single = run_on(runtime, wecom_send_chat(state, settings, "single:u1", "hi"));
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().message, kWecomNotConnected);
  EXPECT_FALSE(single.error().refused_for_good());
}

TEST(WecomMessages, CallbacksBecomeChatKeysAndGroupMentionsAreStripped) {
  const auto callback = [](Json body, std::string cmd = "aibot_msg_callback") {
    return Json{{"cmd", cmd}, {"headers", {{"req_id", "cb-1"}}}, {"body", body}};
  };
  struct Case {
    std::string name;
    Json frame;
    std::optional<std::string> chat_key, text;
  };
  const std::vector<Case> cases{
      {"single", callback({{"msgtype", "text"}, {"from", {{"userid", " alice "}}}, {"text", {{"content", " hi \n you "}}}}),
       "single:alice", "hi you"},
      {"group", callback({{"msgtype", "text"}, {"chattype", "GROUP"}, {"chatid", "g1"}, {"from", {{"userid", "bob"}}},
                          {"text", {{"content", "@Quon\u3000status please"}}}}),
       "group:g1", "status please"},
      {"only the mention", callback({{"msgtype", "text"}, {"chattype", "group"}, {"chatid", "g1"}, {"from", {{"userid", "bob"}}},
                                     {"text", {{"content", "@Quon"}}}}),
       std::nullopt, std::nullopt},
      {"group without a chat id", callback({{"msgtype", "text"}, {"chattype", "group"}, {"from", {{"userid", "bob"}}},
                                            {"text", {{"content", "@Quon hi"}}}}),
       std::nullopt, std::nullopt},
      {"an image", callback({{"msgtype", "image"}, {"from", {{"userid", "a"}}}}), std::nullopt, std::nullopt},
      {"an event", callback({{"msgtype", "text"}, {"from", {{"userid", "a"}}}, {"text", {{"content", "x"}}}}, "aibot_event_callback"),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = wecom_parse_message(c.frame);
    ASSERT_EQ(m.has_value(), c.chat_key.has_value());
    if (m) {
      EXPECT_EQ(m->chat_key, *c.chat_key);
      EXPECT_EQ(m->text, *c.text);
      EXPECT_EQ(m->message_id, "cb-1") << "no msgid: the request id stands in";
    }
  }
  EXPECT_TRUE(wecom_is_disconnect_event(Json{{"cmd", "aibot_event_callback"}, {"body", {{"event", {{"eventtype", "disconnected_event"}}}}}}));
}

// A scripted long connection: subscribes, then pushes one message callback; refuses the
// callback answer and takes the fresh message, then closes.
std::vector<std::string> scripted(const std::string& sent, bool refuse_answer, bool answer_pings) {
  const Json frame = parse_json_or_discarded(sent);
  if (!frame.is_object()) return {};
  const std::string cmd = frame.value("cmd", "");
  const std::string req = frame["headers"].value("req_id", "");
  const auto answer = [&req](int code) { return Json{{"headers", {{"req_id", req}}}, {"errcode", code}, {"errmsg", "x"}}.dump(); };
  if (cmd == "aibot_subscribe")
    return {answer(0), Json{{"cmd", "aibot_msg_callback"},
                            {"headers", {{"req_id", "cb-9"}}},
                            {"body", {{"msgid", "m-1"}, {"msgtype", "text"}, {"from", {{"userid", "alice"}}}, {"text", {{"content", "hello"}}}}}}
                           .dump()};
  if (cmd == "aibot_respond_msg") return {answer(refuse_answer ? 846604 : 0)};
  if (cmd == "aibot_send_msg") return {answer(0), std::string(test::GatewayPeer::kClose)};
  if (cmd == "ping" && answer_pings) return {answer(0)};
  return {};
}

TEST_F(WecomLinkTest, ARefusedCallbackAnswerIsSentAsAFreshMessageToASingleChat) {
  allow("alice", "guest");
  test::GatewayPeer peer({}, [](const std::string& f) { return scripted(f, true, true); });
  ChannelConnection c = connection("wecom", R"({"botId":"aib1"})");
  auto ended = run_link(c, peer);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "WeCom closed the long connection.");
  std::vector<Json> sent;
  for (const auto& f : peer.received()) sent.push_back(parse_json_or_discarded(f));
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0]["cmd"], "aibot_subscribe");
  EXPECT_EQ(sent[1]["cmd"], "aibot_respond_msg");
  EXPECT_EQ(sent[1]["headers"]["req_id"], "cb-9") << "answered on the callback's request id";
  EXPECT_NE(peer.received()[1].find(R"("body":{"msgtype":"markdown","markdown":{"content":"Hello from Quon."}})"),
            std::string::npos)
      << peer.received()[1];
  EXPECT_EQ(sent[2]["cmd"], "aibot_send_msg");
  EXPECT_EQ(sent[2]["body"]["chatid"], "alice");
  EXPECT_NE(log_text().find("WeCom reply on the callback failed, sending instead: WeCom refused the message (x, code 846604)."),
            std::string::npos);
  EXPECT_EQ(wecom_live_link(state, "aib1"), nullptr) << "the ended session left the registry";
}

// Only a close frame is WeCom closing the long connection; a line that just ends is a drop.
TEST_F(WecomLinkTest, AConnectionEndedWithoutACloseFrameDropped) {
  const struct {
    std::string ending, text;
  } cases[] = {{std::string(test::GatewayPeer::kEnd), "WeCom long connection dropped."},
               {std::string(test::GatewayPeer::kClose), "WeCom closed the long connection."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::GatewayPeer peer({}, [&c](const std::string& f) -> std::vector<std::string> {
      const Json frame = parse_json_or_discarded(f);
      if (frame.value("cmd", "") != "aibot_subscribe") return {};
      return {Json{{"headers", {{"req_id", frame["headers"].value("req_id", "")}}}, {"errcode", 0}}.dump(), c.ending};
    });
    ChannelConnection conn = connection("wecom", R"({"botId":"aib5"})");
    auto ended = run_link(conn, peer);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message, c.text);
  }
}

// A reply WeCom did not take on the callback nor as a fresh message is not dropped: it waits
// with the chat's waiting replies, is not sent a third time at once but after the first
// pause, and its retry goes through the live session.
TEST_F(WecomLinkTest, AReplyWeComPutsOffIsSentAgainAfterThePauseNotDropped) {
  allow("alice", "guest");
  granted_time();
  auto fresh_sends = std::make_shared<std::atomic<int>>(0);
  test::GatewayPeer peer({}, [fresh_sends](const std::string& f) -> std::vector<std::string> {
    const Json frame = parse_json_or_discarded(f);
    if (frame.value("cmd", "") == "aibot_send_msg" && fresh_sends->fetch_add(1) == 0) {
      const std::string req = frame["headers"].value("req_id", "");
      return {Json{{"headers", {{"req_id", req}}}, {"errcode", 45009}, {"errmsg", "api freq out of limit"}}.dump()};
    }
    return scripted(f, true, true);
  });
  ChannelConnection c = connection("wecom", R"({"botId":"aib1"})");
  ASSERT_TRUE(store_channel_secret(state.credentials(), c.id, "secret", "s").ok());
  auto session =
      std::async(std::launch::async, [&] { return run_link(c, peer); });
  const LetGo let_go{*this};
  ASSERT_TRUE(test::eventually([&] { return state.waiting_replies.waiting_by_connection().contains(c.id); }, 20s))
      << log_text();
  EXPECT_EQ(peer.received().size(), 3u) << "the callback and one fresh message, then the pause";
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
  grant(2s);
  ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
  auto ended = session.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "WeCom closed the long connection.");
  std::vector<Json> sent;
  for (const auto& f : peer.received()) sent.push_back(parse_json_or_discarded(f));
  ASSERT_EQ(sent.size(), 4u) << log_text();
  EXPECT_EQ(sent[1]["cmd"], "aibot_respond_msg");
  EXPECT_EQ(sent[2]["cmd"], "aibot_send_msg");
  EXPECT_EQ(sent[3]["cmd"], "aibot_send_msg");
  EXPECT_EQ(sent[3]["body"]["chatid"], "alice");
  EXPECT_EQ(sent[3]["body"]["markdown"]["content"], "Hello from Quon.");
  EXPECT_EQ(log_text().find("WeCom channel turn failed"), std::string::npos) << log_text();
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 20s));
}

// A group is answered only on the callback of a mention: an answer refused there fails the
// turn, logged and shown as the connection's status, with no fresh message and nothing kept.
TEST_F(WecomLinkTest, AGroupAnswerRefusedOnItsCallbackFailsTheTurn) {
  allow("alice", "guest");
  test::GatewayPeer peer({}, [](const std::string& f) -> std::vector<std::string> {
    const Json frame = parse_json_or_discarded(f);
    const std::string cmd = frame.value("cmd", "");
    const std::string req = frame["headers"].value("req_id", "");
    const auto answer = [&req](int code) {
      return Json{{"headers", {{"req_id", req}}}, {"errcode", code}, {"errmsg", "x"}}.dump();
    };
    if (cmd == "aibot_subscribe")
      return {answer(0), Json{{"cmd", "aibot_msg_callback"},
                              {"headers", {{"req_id", "cb-g"}}},
                              {"body", {{"msgid", "m-g"}, {"msgtype", "text"}, {"chattype", "group"}, {"chatid", "g1"},
                                        {"from", {{"userid", "alice"}}}, {"text", {{"content", "@Quon hello"}}}}}}
                             .dump()};
    if (cmd == "aibot_respond_msg") return {answer(846604), std::string(test::GatewayPeer::kClose)};
    return {};
  });
  ChannelConnection c = connection("wecom", R"({"botId":"aib4"})");
  ASSERT_TRUE(store_channel_secret(state.credentials(), c.id, "secret", "s").ok());
  auto ended = run_link(c, peer);
  ASSERT_FALSE(ended.ok());
  ASSERT_TRUE(test::eventually([&] {
    return log_text().find("WeCom channel turn failed: WeCom refused the message (x, code 846604).") != std::string::npos;
  }, 20s)) << log_text();
  EXPECT_EQ(state.status.get(c.id), "A message failed; see log");
  EXPECT_EQ(log_text().find("right after someone mentions it"), std::string::npos) << log_text();
  for (const auto& f : peer.received()) EXPECT_NE(parse_json_or_discarded(f).value("cmd", ""), "aibot_send_msg") << f;
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

// Forty callbacks while the first one's turn still runs: the heartbeat goes out on time, and
// each answer, once the turns go, is read at once instead of running out its 15 s.
TEST_F(WecomLinkTest, TheSessionKeepsBeatingAndReadingWhileTurnsWait) {
  allow("alice", "guest");
  granted_time();
  hold_turns();
  constexpr int kMessages = 40;
  auto pings = std::make_shared<std::atomic<int>>(0);
  struct Responded {
    std::mutex mu;
    std::vector<std::string> req_ids;  // guarded by mu
  };
  auto responded = std::make_shared<Responded>();
  test::GatewayPeer peer({}, [pings, responded](const std::string& f) -> std::vector<std::string> {
    const Json frame = parse_json_or_discarded(f);
    const std::string cmd = frame.value("cmd", "");
    const std::string req = frame["headers"].value("req_id", "");
    const std::string answer = Json{{"headers", {{"req_id", req}}}, {"errcode", 0}, {"errmsg", "ok"}}.dump();
    if (cmd == "aibot_subscribe") {
      std::vector<std::string> out{answer};
      for (int i = 1; i <= kMessages; ++i)
        out.push_back(Json{{"cmd", "aibot_msg_callback"},
                           {"headers", {{"req_id", fmt::format("cb-{}", i)}}},
                           {"body",
                            {{"msgid", fmt::format("m-{}", i)},
                             {"msgtype", "text"},
                             {"from", {{"userid", "alice"}}},
                             {"text", {{"content", "hello"}}}}}}
                          .dump());
      return out;
    }
    if (cmd == "ping") ++*pings;
    if (cmd == "aibot_respond_msg") {
      std::lock_guard lock(responded->mu);
      responded->req_ids.push_back(req);
      if (responded->req_ids.size() == kMessages) return {answer, std::string(test::GatewayPeer::kClose)};
    }
    return {answer};
  });
  ChannelConnection c = connection("wecom", R"({"botId":"aib3"})");
  auto session =
      std::async(std::launch::async, [&] { return run_link(c, peer); });
  const LetGo let_go{*this};
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 1; }, 20s));
  grant(30s);
  const bool beat = test::eventually([&] { return pings->load() >= 1; }, 20s);
  release_turns();
  if (!beat) grant(std::chrono::hours(1));  // a run stuck behind its queue gets its waits run out, so it ends
  ASSERT_EQ(session.wait_for(120s), std::future_status::ready);
  const auto ended = session.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "WeCom closed the long connection.");
  EXPECT_TRUE(beat) << "no heartbeat while the turns waited";
  EXPECT_EQ(log_text().find("did not answer in time"), std::string::npos) << log_text();
  std::vector<std::string> expected;
  for (int i = 1; i <= kMessages; ++i) expected.push_back(fmt::format("cb-{}", i));
  std::lock_guard lock(responded->mu);
  EXPECT_EQ(responded->req_ids, expected);
}

TEST_F(WecomLinkTest, ASessionSilentForMoreThan100SecondsEndsAtTheNextHeartbeat) {
  fake_clock();
  test::GatewayPeer peer({}, [](const std::string& f) {
    const Json frame = parse_json_or_discarded(f);
    if (frame.is_object() && frame.value("cmd", "") == "aibot_subscribe")
      return std::vector<std::string>{Json{{"headers", {{"req_id", frame["headers"]["req_id"]}}}, {"errcode", 0}}.dump()};
    return std::vector<std::string>{};
  });
  ChannelConnection c = connection("wecom", R"({"botId":"aib2"})");
  auto ended = run_link(c, peer);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "WeCom stopped answering; reconnecting.");
  EXPECT_EQ(clock->load(), 120'000) << "heartbeats at 30, 60 and 90 s; the one at 120 s finds 120 s of silence";
  // The three pings were queued at 30, 60 and 90 s of the fake clock; the ones the writer had
  // not sent when the run ended go with the session, so a loaded machine may deliver none.
  std::size_t pings = 0;
  for (const auto& f : peer.received()) pings += parse_json_or_discarded(f).value("cmd", "") == "ping";
  EXPECT_LE(pings, 3u);
}

}  // namespace
}  // namespace qv::channels
