// Signal against a scripted signal-cli daemon on loopback (JSON-RPC at /api/v1/rpc, a
// server-sent event stream at /api/v1/events), with the channel core's real store and gate:
// how each RPC answer reads, replies in pieces of 6000 characters, which envelopes are
// direct messages, how the stream is cut into events, and the stream session: the owner's
// message answered, and a stream handed out again after a failed reply answering only the
// message it had not answered.
#include <gtest/gtest.h>

#include <mutex>

#include "app/channels/reply_turn.h"
#include "app/channels/signal/signal.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace signal;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

constexpr std::string_view kAccount = "+15550001111";
constexpr std::string_view kAna = "+15552223333";

// A signal-cli daemon: each stream request plays the scripted blocks and ends; "send" and
// "sendTyping" are recorded and answered in turn from `rpc_answers`, then with a result.
class Daemon {
 public:
  Daemon() {
    server.set_handler([this](const test::RecordedRequest& r) {
      std::lock_guard lock(mu);
      if (r.path() == "/api/v1/events") {
        streams.push_back(r.target);
        test::FakeReply reply = test::FakeProvider::json(200, "");
        reply.headers = {{"Content-Type", "text/event-stream"}};
        reply.pieces = blocks.empty() ? std::vector<std::string>{": idle\n\n"} : blocks;
        return reply;
      }
      if (r.path() == "/api/v1/rpc") {
        calls.push_back(OrderedJson::parse(r.body, nullptr, false));
        if (!rpc_answers.empty()) {
          test::FakeReply next = rpc_answers.front();
          rpc_answers.erase(rpc_answers.begin());
          return next;
        }
        return test::FakeProvider::json(200, R"({"jsonrpc":"2.0","result":{"timestamp":1},"id":"x"})");
      }
      return test::FakeProvider::json(404, "{}");
    });
  }
  std::string url() const { return server.base_url(); }
  std::vector<OrderedJson> sends() {
    std::lock_guard lock(mu);
    std::vector<OrderedJson> out;
    for (const auto& c : calls)
      if (c.value("method", "") == "send") out.push_back(c);
    return out;
  }

  std::mutex mu;
  std::vector<std::string> blocks;           // guarded by mu
  std::vector<test::FakeReply> rpc_answers;  // guarded by mu
  std::vector<OrderedJson> calls;            // guarded by mu
  std::vector<std::string> streams;          // guarded by mu
  test::FakeProvider server;
};

std::string receive_block(std::string sender, std::string text, std::int64_t stamp) {
  const json event{{"envelope", {{"sourceNumber", sender}, {"sourceName", "Ana"}, {"timestamp", stamp},
                                 {"dataMessage", {{"timestamp", stamp}, {"message", text}}}}},
                   {"account", kAccount}};
  return "event:receive\ndata:" + event.dump() + "\n\n";
}

TEST(SignalRpc, EachAnswerReadsAsTheDaemonMeantIt) {
  Daemon daemon;
  AsyncRuntime runtime{1, 1};
  const std::string long_error(300, 'e');
  // Each failure also says whether it stands: signal-cli's user error (-1, as for a recipient
  // that is not registered) does, as does a 4xx without a JSON-RPC error; its I/O, untrusted
  // key and rate limit errors, and a daemon in trouble, do not.
  const struct {
    test::FakeReply answer;
    std::string expected;  // "" for success
    bool for_good = false;
  } cases[] = {
      {test::FakeProvider::json(201, ""), ""},
      {test::FakeProvider::json(200, R"({"jsonrpc":"2.0","result":null,"id":"1"})"), ""},
      {test::FakeProvider::json(500, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"Unregistered user"},"id":"1"})"),
       "signal-cli rejected send: Unregistered user", true},
      {test::FakeProvider::json(
           200, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"The user +15552223333 is not registered."},"id":"1"})"),
       "signal-cli rejected send: The user +15552223333 is not registered.", true},
      {test::FakeProvider::json(200, R"({"jsonrpc":"2.0","error":{"code":-5,"message":"Rate limit"},"id":"1"})"),
       "signal-cli rejected send: Rate limit"},
      {test::FakeProvider::json(400, R"({"jsonrpc":"2.0","error":{"code":-3,"message":"IO error"},"id":"1"})"),
       "signal-cli rejected send: IO error"},
      {test::FakeProvider::json(200, R"({"jsonrpc":"2.0","error":{"code":-4,"message":"Untrusted"},"id":"1"})"),
       "signal-cli rejected send: Untrusted"},
      {test::FakeProvider::json(200, R"({"error":"plain"})"), "signal-cli rejected send: the request failed"},
      {test::FakeProvider::json(200, R"({"error":{"message":")" + long_error + R"("}})"),
       "signal-cli rejected send: " + long_error.substr(0, 200)},
      {test::FakeProvider::json(502, "<html>"), "signal-cli answered 502 Bad Gateway for send without a JSON body."},
      {test::FakeProvider::json(200, R"({"jsonrpc":"2.0","result":)" + std::string(100'000, '[') +
                                         std::string(100'000, ']') + R"(,"id":"1"})"),
       "signal-cli answered 200 OK for send without a JSON body."},
      {test::FakeProvider::json(404, "{}"), "signal-cli answered 404 Not Found for send.", true},
      {test::FakeProvider::json(429, "{}"), "signal-cli answered 429 Too Many Requests for send."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    {
      std::lock_guard lock(daemon.mu);
      daemon.rpc_answers = {tc.answer};
    }
    auto r = run_on(runtime, signal_send(daemon.url(), std::string(kAccount), std::string(kAna), "Hi"));
    EXPECT_EQ(r ? std::string() : r.error().message, tc.expected);
    if (!r) {
      EXPECT_EQ(r.error().refused_for_good(), tc.for_good);
    }
  }
  const auto sends = daemon.sends();
  ASSERT_EQ(sends.size(), std::size(cases));
  EXPECT_EQ(sends[0].dump(), OrderedJson({{"jsonrpc", "2.0"}, {"method", "send"},
                                   {"params", {{"account", kAccount}, {"recipient", {kAna}}, {"message", "Hi"}}},
                                   {"id", sends[0]["id"]}}).dump());
  EXPECT_EQ(sends[0]["id"].get<std::string>().size(), 32u);
  EXPECT_NE(sends[0]["id"], sends[1]["id"]);
  // A random half, then the count of calls, one more with each.
  const auto count_of = [](const OrderedJson& send) { return std::stoull(send["id"].get<std::string>().substr(16), nullptr, 16); };
  EXPECT_EQ(count_of(sends[1]), count_of(sends[0]) + 1);
  EXPECT_NE(sends[0]["id"].get<std::string>().substr(0, 16), sends[1]["id"].get<std::string>().substr(0, 16));

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto unreachable = run_on(runtime, signal_send(closed, "a", "b", "Hi"));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message, "Could not reach the signal-cli daemon at " + closed + ". Is it running?");

  // Trimmed, then cut at 6000 characters; nothing at all for a blank reply.
  ASSERT_TRUE(run_on(runtime, signal_send(daemon.url(), "a", "b", "  " + std::string(6001, 'x') + " \n")).ok());
  ASSERT_TRUE(run_on(runtime, signal_send(daemon.url(), "a", "b", " \n ")).ok());
  const auto all = daemon.sends();
  ASSERT_EQ(all.size(), std::size(cases) + 2);
  EXPECT_EQ(all[all.size() - 2]["params"]["message"], std::string(6000, 'x'));
  EXPECT_EQ(all.back()["params"]["message"], "x");
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(SignalEnvelopes, OnlyDirectTextFromOthersBecomesAMessage) {
  const struct {
    const char* name;
    json event;
    std::optional<std::string> sender;
    std::string name_shown = "Ana";
  } cases[] = {
      {"a direct text", {{"envelope", {{"sourceNumber", "+1 555 222 3333"}, {"sourceName", " Ana "},
                                       {"dataMessage", {{"message", " Hi "}}}}}}, "+15552223333"},
      {"an envelope given bare", {{"sourceNumber", "+15552223333"}, {"sourceName", "Ana"},
                                  {"dataMessage", {{"message", "Hi"}}}}, "+15552223333"},
      {"only a uuid", {{"envelope", {{"sourceUuid", "abc"}, {"dataMessage", {{"message", "Hi"}}}}}}, "uuid:abc",
       "uuid:abc"},
      {"the account itself, spaced", {{"envelope", {{"sourceNumber", "+1 555 000 1111"},
                                                    {"dataMessage", {{"message", "Hi"}}}}}}, std::nullopt},
      {"a sync copy", {{"envelope", {{"sourceNumber", "+15552223333"}, {"syncMessage", json::object()},
                                     {"dataMessage", {{"message", "Hi"}}}}}}, std::nullopt},
      {"a group message", {{"envelope", {{"sourceNumber", "+15552223333"},
                                         {"dataMessage", {{"message", "Hi"}, {"groupInfo", {{"groupId", "g1"}}}}}}}},
       std::nullopt},
      {"an attachment only", {{"envelope", {{"sourceNumber", "+15552223333"},
                                            {"dataMessage", {{"attachments", json::array({json::object()})}}}}}},
       std::nullopt},
      {"a receipt", {{"envelope", {{"sourceNumber", "+15552223333"}, {"receiptMessage", json::object()}}}},
       std::nullopt},
      {"no sender", {{"envelope", {{"dataMessage", {{"message", "Hi"}}}}}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inbound = signal_parse_envelope(tc.event, "+1555 0001111");
    ASSERT_EQ(inbound.has_value(), tc.sender.has_value());
    if (!inbound) continue;
    EXPECT_EQ(inbound->sender_id, *tc.sender);
    EXPECT_EQ(inbound->chat_key, *tc.sender);
    EXPECT_EQ(inbound->sender_name, tc.name_shown);
    EXPECT_EQ(inbound->text, "Hi");
  }
}

TEST(SignalStream, BlocksAreCutAtBlankLinesAndOnlyReceiveEventsAreKept) {
  std::string buffer = "event:receive\ndata:{\"a\":1}\n\n"
                       "data: {\"b\":\r\ndata: 2}\r\n\r\n"
                       ": a comment\n\n"
                       "event: typing\ndata:{\"c\":3}\n\n"
                       "event:receive\ndata:not json\n\n"
                       "event:receive\ndata:\xff\n\n"
                       "event:receive\ndata:{\"deep\":" + std::string(100'000, '[') + std::string(100'000, ']') +
                       "}\n\n"
                       "event:receive\ndata:{\"d\":4}\n";
  const auto events = signal_take_events(buffer);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"a", 1}}));
  EXPECT_EQ(events[1], json({{"b", 2}}));
  EXPECT_EQ(buffer, "event:receive\ndata:{\"d\":4}\n");
}

class SignalSessionTest : public test_support::ChannelFixture {
 protected:
  SignalSessionTest() {
    allow(kAna, "owner");
    connection("signal", json{{"account", "+1 555 000 1111"}, {"url", daemon.url() + "/"}}.dump());
    // Each back-off counts; the second ends the runner by turning the connection off, once the
    // replies the test waits for went out (a reply still on its way to a connection that is off
    // waits in the outbox for its next start), or after a bound for a test that then fails.
    scripted_time.on_sleep = [this](std::chrono::milliseconds) -> Task<void> {
      for (int i = 0; i < 1000 && dispatched_texts().size() < replies_due; ++i)
        co_await sleep_for(std::chrono::milliseconds(10));
      if (++backoffs >= stop_after) {
        auto db = state.store.open();
        EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
      }
      co_return;
    };
  }
  void run_runner() {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "signal",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, framed_runner(signal_frame(), run_signal)(context));
  }

  Daemon daemon;
  std::atomic<int> backoffs{0};
  int stop_after = 1;
  std::size_t replies_due = 0;  // set before the run
};

TEST_F(SignalSessionTest, TheOwnersMessageIsAnsweredFromTheStream) {
  {
    std::lock_guard lock(daemon.mu);
    daemon.blocks = {receive_block(std::string(kAna), "Hello Quon", 1700000000001)};
  }
  replies_due = 1;
  run_runner();
  ASSERT_TRUE(test::eventually([&] { return !dispatched_texts().empty(); }));
  EXPECT_EQ(dispatched_texts()[0].target, kAna);
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_NE(turns_seen()[0].text.find("Hello Quon"), std::string::npos);
  std::lock_guard lock(daemon.mu);
  ASSERT_EQ(daemon.streams.size(), 1u);
  EXPECT_EQ(daemon.streams[0], "/api/v1/events?account=%2B15550001111");
  EXPECT_NE(log_text().find("Signal channel unavailable: The signal-cli event stream closed; reconnecting."),
            std::string::npos);
}

TEST_F(SignalSessionTest, AStreamHandedOutAgainAnswersOnlyWhatWasNotAnswered) {
  paused = true;  // the gate answers each message itself
  stop_after = 2;
  {
    std::lock_guard lock(daemon.mu);
    for (int i = 1; i <= 3; ++i) daemon.blocks.push_back(receive_block(std::string(kAna), "message", 1700000000000 + i));
    daemon.rpc_answers = {test::FakeProvider::json(201, ""), test::FakeProvider::json(201, ""),
                          test::FakeProvider::json(500, R"({"error":{"message":"Rate limit exceeded"}})")};
  }
  run_runner();
  const auto sends = daemon.sends();
  ASSERT_EQ(sends.size(), 4u);
  for (const auto& s : sends) EXPECT_EQ(s["params"]["message"], paused_notice(true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_NE(log_text().find("Signal channel unavailable: signal-cli rejected send: Rate limit exceeded"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::channels
