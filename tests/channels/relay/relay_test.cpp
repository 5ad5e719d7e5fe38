// A relay connection against a scripted relay connector (ws on loopback) that checks each
// upgrade token's HMAC itself: the URL rules and chunking, provisioning and the reuse of a
// provisioned secret whose state was never written, forwarded turns answered once with
// confirmed chunks and acknowledgements, replies from elsewhere reaching their own
// connection's socket, and the runner's re-dial rules on a fake clock.
#include <gtest/gtest.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/digest.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/relay/relay.h"
#include "app/channels/secrets.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "app/core/utf8.h"

namespace qv::channels {
using namespace relay;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;
using namespace std::chrono_literals;

// A second connection id next to kConn, for the test that runs two relay connections at once.
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";

TEST(RelaySettings, ConnectorAddressesBecomeSocketUrlsWithTheirHttpBase) {
  // For an address that is refused, socket holds the expected error message and base stays empty,
  // because no URL exists to derive a base from.
  const struct {
    std::string in, socket, base;
  } cases[] = {
      {"https://connector.example.com/", "wss://connector.example.com/relay", "https://connector.example.com"},
      {" wss://c.example/relay/ ", "wss://c.example/relay", "https://c.example"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/relay", "http://127.0.0.1:8080"},
      {"connector.example.com", "Enter the Connector URL starting with wss:// or https://.", ""},
      {"HTTPS://c.example", "Enter the Connector URL starting with wss:// or https://.", ""},
      {"wss://", "Enter the Connector URL as wss://host.", ""},
      {"wss://c.example/?x=1", "Enter the Connector URL as wss://host.", ""},
      {"wss://c.example/a b", "Enter the Connector URL as wss://host.", ""},
  };
  for (const auto& tc : cases) {
    auto url = relay_socket_url(tc.in);
    // One comparison serves both outcomes: an accepted address yields its URL, a refused one its
    // message, so an outcome of the wrong kind also fails here with readable text.
    EXPECT_EQ(url ? *url : url.error().message, tc.socket) << tc.in;
    if (url) {
      EXPECT_EQ(relay_http_base(*url), tc.base) << tc.in;
    }
  }
}

// The emoji is one code point but two UTF-16 units, so the same reply and the same limit of 10
// must give different cuts for the two units.
TEST(RelaySettings, RepliesAreCutToTheConnectorsLengthInItsUnit) {
  std::string emoji;
  for (int i = 0; i < 11; ++i) emoji += "😀";
  // Sizes are counted in code points whatever unit the limit uses, so the expected numbers are
  // emoji per chunk.
  auto sizes = [](std::vector<std::string> chunks) {
    std::vector<std::size_t> out;
    for (auto& c : chunks) out.push_back(utf8_length(c));
    return out;
  };
  // Eleven emoji are 22 UTF-16 units. Five of them fill the 10 allowed, so the cuts fall at 10, 20
  // and 22 units and no surrogate pair is split.
  EXPECT_EQ(sizes(relay_chunks(emoji, relay_limits(json{{"max_message_length", 10}, {"len_unit", "utf16"}}))),
            (std::vector<std::size_t>{5, 5, 1}));
  // Counted as characters, ten emoji fit in the first chunk and one is left over.
  EXPECT_EQ(sizes(relay_chunks(emoji, relay_limits(json{{"max_message_length", 10}, {"len_unit", "chars"}}))),
            (std::vector<std::size_t>{10, 1}));
  // A limit of zero would leave no room for any text, so it counts as no limit given and falls
  // back to 4096, as a descriptor without the member does.
  EXPECT_EQ(relay_limits(json{{"max_message_length", 0}}).max, 4096u);
  EXPECT_EQ(relay_limits(json::object()).max, 4096u);
  // An empty reply gives no chunks at all, not one empty chunk.
  EXPECT_TRUE(relay_chunks("", RelayLimits{}).empty());
  // The parts are percent-encoded before they are joined with bars. A missing thread leaves an
  // empty last part, which is why the keys in the tests below end in a bar.
  EXPECT_EQ(relay_chat_key("tele gram", "c/1", std::nullopt), "tele%20gram|c%2F1|");
}

// Tests call peer() first and open() second, since open() writes the connector's port into the
// connection's URL. Storing a connection does not start it: a test does that with start_channel(),
// or runs the session or the runner itself.
class RelayFixture : public test_support::ChannelFixture {
 protected:
  RelayFixture() {
    EXPECT_TRUE(add_relay_channel(state).ok());
  }
  // This body runs before any member is destroyed, so the runners end while the connector, the
  // directory and the base fixture's state still exist.
  ~RelayFixture() override {
    // Both ids are handled whichever the test used: an UPDATE that matches no row still succeeds.
    for (auto id : {std::string(kConn), std::string(kOther)}) {
      auto db = state.store.open();
      EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", id).ok());
      start_channel(state, id);  // a disabled connection's runner is stopped
    }
    // Stopping is not immediate. Going on while a task still runs would let it touch members that
    // are about to be destroyed.
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }

  // A second call replaces the connector, and the new one is built before the old one is
  // destroyed. An address taken from url() before the call then belongs to the old one.
  void peer(json config) { connector = std::make_unique<test::NodePeer>(dir.path(), "relay_connector.mjs", config); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", connector->port()); }
  // Stores a connection and its secrets without starting it. Without a secret, none is stored and
  // one has to be provisioned; an empty identity is likewise left out.
  void open(json config, std::optional<std::string> secret, std::string_view id = kConn,
            std::string_view identity = "") {
    config["url"] = url();
    connection("relay", config.dump(), id);
    if (secret) {
      EXPECT_TRUE(store_channel_secret(state.credentials(), id, "secret", *secret).ok());
    }
    if (!identity.empty()) {
      EXPECT_TRUE(store_channel_secret(state.credentials(), id, "identity", identity).ok());
    }
  }
  // The frames as sent, their keys in the order written.
  std::vector<OrderedJson> frames(std::string_view type, std::string gateway = "gw-quonvelli") {
    std::vector<OrderedJson> out;
    // The record is kept in a local because the loop below walks a reference into it, and a
    // temporary would be gone by then. It is also one snapshot, so frames that arrive later are
    // not mixed in.
    const json record = connector->record();
    for (const auto& f : record["frames"])
      if (f["gateway"] == gateway && f["frame"]["type"] == type)
        out.push_back(OrderedJson::parse(f["raw"].get<std::string>()));
    return out;
  }
  // Has the connector forward one frame to the given gateway. The line feed ends the frame; the
  // test on frame boundaries sends its text without this helper to leave it out.
  void inbound(const json& frame, std::string gateway = "gw-quonvelli") {
    connector->call("POST", "/inbound", json{{"gateway", gateway}, {"text", frame.dump() + "\n"}}.dump());
  }
  // The buffer id is what an acknowledgement names, while the message id is what tells a repeated
  // message. A redelivery is therefore a new buffer id with an old message id. The platform and
  // user id together match the allowed sender telegram:u1.
  static json turn(std::string buffer, std::string message_id, std::string text, std::string chat_type = "dm") {
    return json{{"type", "inbound"},
                {"bufferId", buffer},
                {"event",
                 {{"message_type", "text"},
                  {"text", text},
                  {"message_id", message_id},
                  {"source",
                   {{"chat_type", chat_type}, {"platform", "telegram"}, {"user_id", "u1"}, {"chat_id", "c1"},
                    {"user_display_name", "Ana"}}}}}};
  }
  // A connection without a status yet has no value to compare, which counts as not connected.
  bool connected(std::string_view id = kConn) { return state.status.get(id) == "Connected"; }

  test::TempDir dir;
  // Declared after dir, so it is destroyed first and its directory outlives it.
  std::unique_ptr<test::NodePeer> connector;
};

TEST_F(RelayFixture, ForwardedTurnsAreAnsweredOnceInConfirmedChunksAndAcknowledged) {
  // The configuration below names no gateway id, so the connection goes by the default
  // gw-quonvelli and the secret is listed under that name.
  peer({{"secrets", {{"gw-quonvelli", "gw-secret"}}}, {"sessions", {"accept"}},
        {"descriptor", {{"max_message_length", 10}}}});
  allow("telegram:u1", "owner");
  {
    // The turn runs on the runtime's side and not on this thread, so the scripted reply is set
    // under the fixture's lock.
    std::lock_guard lock(mu);
    next_turn.reply = "Hello from Quon.";  // 16 characters: two chunks
  }
  open({{"platform", "Telegram"}, {"bot_id", "bot7"}}, "gw-secret");
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return connected(); }, 20s)) << state.status.get(kConn).value_or("");
  // The whole text is compared, so key order counts too. The platform was configured as Telegram
  // and goes out in lower case.
  EXPECT_EQ(frames("hello").at(0).dump(), R"({"type":"hello","platform":"telegram","botId":"bot7"})");

  inbound(turn("b1", "m1", " is the build green? "));
  // The acknowledgement follows the confirmed chunks, so once it is recorded both outbound frames
  // are too and can be read without another wait.
  ASSERT_TRUE(test::eventually([&] { return frames("inbound_ack").size() == 1; }, 20s)) << log_text();
  const auto out = frames("outbound");
  ASSERT_EQ(out.size(), 2u);
  // With a limit of 10, the first cut falls right after "Hello from". The space is not dropped but
  // opens the second chunk, and the message answered is named on the first chunk alone.
  EXPECT_EQ(out[0]["action"].dump(),
            R"({"op":"send","chat_id":"c1","content":"Hello from","reply_to":"m1","metadata":{"user_id":"u1"}})");
  EXPECT_EQ(out[1]["action"]["content"], " Quon.");
  EXPECT_TRUE(out[1]["action"]["reply_to"].is_null());
  EXPECT_EQ(out[0]["platform"], "telegram");
  EXPECT_EQ(out[0]["botId"], "bot7");
  EXPECT_EQ(out[0]["requestId"].get<std::string>().size(), 32u);
  EXPECT_EQ(frames("inbound_ack")[0].dump(), R"({"type":"inbound_ack","bufferId":"b1"})");
  ASSERT_EQ(turns_seen().size(), 1u);
  // The turn gets the text without the white space around it.
  EXPECT_EQ(turns_seen()[0].text, "is the build green?");

  // Redelivered: acknowledged without a second turn. A group turn: acknowledged, not answered.
  inbound(turn("b2", "m1", "is the build green?"));
  inbound(turn("b3", "m2", "hello group", "group"));
  // Waiting for the third acknowledgement shows that both frames were handled, so the unchanged
  // counts below mean no turn and no reply, not that it is too early to tell.
  ASSERT_TRUE(test::eventually([&] { return frames("inbound_ack").size() == 3; }, 20s));
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(frames("outbound").size(), 2u);
  // The seen entry is the provider, the chat key and the message id joined by colons. The group
  // message m2 was acknowledged but left no entry.
  const OrderedJson saved = *load_connection_state(state.store, kConn);
  EXPECT_EQ(saved["seen"], OrderedJson::array({"relay:telegram|c1|:m1"}));
  // The route is filed under the chat key and holds what a later message to this chat needs for
  // its address, including the user id that goes into the metadata.
  EXPECT_EQ(saved["routes"]["telegram|c1|"].dump(),
            R"({"platform":"telegram","chat_id":"c1","thread_id":null,"scope_id":null,"user_id":"u1"})");

  // A refused chunk stops the reply with the connector's reason, and the turn is not acknowledged.
  connector->call("POST", "/outbound-mode", json{{"mode", "fail:chat not found"}}.dump());
  inbound(turn("b4", "m3", "once more"));
  ASSERT_TRUE(test::eventually([&] {
    return state.status.get(kConn) == "The relay connector could not deliver the reply: chat not found";
  }, 20s)) << state.status.get(kConn).value_or("");
  // Still the three from before: b4 has no acknowledgement, since its reply did not get through.
  EXPECT_EQ(frames("inbound_ack").size(), 3u);
  EXPECT_NE(log_text().find("Relay turn not delivered"), std::string::npos);
}

// A connector with nothing to forward still answers each ping with a pong, and that keeps the
// session alive past the silence limit (here shortened: a ping every 200 ms, given up after
// a second without any receipt).
TEST_F(RelayFixture, AConnectorThatAnswersThePingsKeepsItsSessionWhileNothingIsForwarded) {
  // One session is scripted, and nothing is ever forwarded on it, so the pongs are the only
  // receipts after the connection is set up.
  peer({{"secrets", {{"gw-quonvelli", "gw-secret"}}}, {"sessions", {"accept"}}});
  open(json::object(), "gw-secret");
  // The lookup gives a result that holds an optional, hence the two dereferences. This and the
  // settings are named locals that live until the session has ended.
  const ChannelConnection c = **find_channel_connection(state, kConn);
  const ChannelSettings settings{"relay", json{{"url", url()}}, {{"secret", "gw-secret"}}};
  // The session is run directly, without the runner, so that the short times can be passed in.
  // Nothing dials again after it, so its end shows up in the future.
  auto session = asio::co_spawn(runtime.io(), relay_gateway(state, c, settings, RelayTimes{200ms, 1000ms}),
                                asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return connected(); }, 20s)) << state.status.get(kConn).value_or("");
  // Four seconds is four times the silence limit, so a session that did not count pongs as
  // receipts would have ended well before.
  EXPECT_EQ(session.wait_for(4s), std::future_status::timeout) << "the session ended while the connector answered";
  // Taking the connector away ends the connection, without which get() below would go on waiting.
  connector.reset();
  const RelaySessionEnd end = session.get();
  // The session may report the lost connection in other words, but not as silence.
  EXPECT_NE(end.failure.value_or(""), "The relay connector stopped answering.");
}

TEST_F(RelayFixture, FramesAreReadAcrossAndWithinWebSocketMessages) {
  peer({{"secrets", {{"gw-quonvelli", "gw-secret"}}}, {"sessions", {"accept"}}});
  allow("telegram:u1", "owner");
  open(json::object(), "gw-secret");
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return connected(); }, 20s));
  // Sends text exactly as given, without the line feed that inbound() adds.
  auto raw = [&](std::string text) {
    connector->call("POST", "/inbound", json{{"gateway", "gw-quonvelli"}, {"text", text}}.dump());
  };
  // Two frames in one message, the second without its line feed; a line that is not JSON between.
  raw(turn("b1", "m1", "one").dump() + "\nnot json\n" + turn("b2", "m2", "two").dump());
  // Two acknowledgements mean that the broken line was skipped without losing the frame after it,
  // and that the end of a message completes a frame that has no line feed.
  ASSERT_TRUE(test::eventually([&] { return frames("inbound_ack").size() == 2; }, 20s));
  // One frame over two messages: handled once it is whole.
  const std::string third = turn("b3", "m3", "three").dump();
  // The first 30 bytes are not whole JSON, so they must be held until the next message brings the
  // rest and not be dropped as a bad line.
  raw(third.substr(0, 30));
  raw(third.substr(30) + "\n");
  ASSERT_TRUE(test::eventually([&] { return frames("inbound_ack").size() == 3; }, 20s));
  std::vector<std::string> acked;
  for (const auto& a : frames("inbound_ack")) acked.push_back(a["bufferId"]);
  // Acknowledgements keep the order of arrival, and the frame that came in halves is acknowledged
  // once.
  EXPECT_EQ(acked, (std::vector<std::string>{"b1", "b2", "b3"}));
  ASSERT_EQ(turns_seen().size(), 3u);
  EXPECT_EQ(turns_seen()[2].text, "three");
}

TEST_F(RelayFixture, RepliesFromElsewhereReachTheirOwnConnectionsSocket) {
  peer({{"secrets", {{"gw-a", "secret-a"}, {"gw-b", "secret-b"}}}, {"sessions", {"accept", "accept"}}});
  allow("telegram:u1", "owner", kConn);
  allow("telegram:u1", "owner", kOther);
  open({{"gateway_id", "gw-a"}}, "secret-a", kConn);
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return connected(kConn); }, 20s));
  // Gives an empty string on success and the error message otherwise, so a single comparison
  // checks either outcome.
  auto deliver = [&](std::string_view id, std::string chat) {
    auto r = run_on(runtime, send_channel_message(state, std::string(id), std::move(chat), "From the workspace."));
    return r ? std::string() : r.error().message;
  };
  // Stored but not started yet: the first delivery must fail for want of its own socket, although
  // the other connection is up.
  open({{"gateway_id", "gw-b"}}, "secret-b", kOther);
  EXPECT_EQ(deliver(kOther, "telegram|c1|"), "The relay connector is not connected.");
  start_channel(state, kOther);
  ASSERT_TRUE(test::eventually([&] { return connected(kOther); }, 20s));
  // Connected now, but the route of a chat is learnt from an inbound turn, and none has come on
  // this connection.
  EXPECT_EQ(deliver(kOther, "telegram|c1|"), "This relay chat has not written to Quonvelli yet.");

  inbound(turn("b1", "m1", "hi from b"), "gw-b");
  ASSERT_TRUE(test::eventually([&] { return frames("inbound_ack", "gw-b").size() == 1; }, 20s));
  EXPECT_EQ(deliver(kOther, "telegram|c1|"), "");
  const auto on_b = frames("outbound", "gw-b");
  // The first frame is the answer to the turn, the second the message from the workspace.
  ASSERT_EQ(on_b.size(), 2u);
  EXPECT_EQ(on_b[1]["action"]["content"], "From the workspace.");
  EXPECT_TRUE(on_b[1]["action"]["reply_to"].is_null());
  // Both connections know a gateway of the same connector, so a message sent over the wrong socket
  // would show up here.
  EXPECT_TRUE(frames("outbound", "gw-a").empty());
}

TEST_F(RelayFixture, AProvisionedSecretIsKeptAndReusedAlsoWhenItsStateWasNeverWritten) {
  // As a connector does, it issues a gateway's secret only once.
  peer({{"secrets", {{"gw-quonvelli", "issued-1"}}},
        {"sessions", {"accept", "accept", "accept"}},
        {"provision",
         {{{"status", 200}, {"body", {{"secret", "issued-1"}, {"gatewayId", "gw-quonvelli"}, {"secretIssued", true}}}},
          {{"status", 200}, {"body", {{"secretIssued", false}}}}}}});
  // There is no secret but an identity token, which is what leads to provisioning.
  open(json::object(), std::nullopt, kConn, "id-token");
  const std::string socket = *relay_socket_url(url());
  // The connection and its secrets are loaded afresh on each call, so a later call can build only
  // on what an earlier one stored.
  auto secret = [&] {
    auto r = run_on(runtime, relay_secret(state, *find_channel_connection(state, kConn).value(),
                                          load_channel_secrets(state.credentials(), kConn, "relay",
                                                               json{{"url", url()}}),
                                          socket));
    return r ? r->secret + "@" + r->gateway : r.error().message;
  };
  EXPECT_EQ(secret(), "issued-1@gw-quonvelli");
  json record = connector->record();
  ASSERT_EQ(record["provisions"].size(), 1u);
  // The identity token authorises the request as a bearer token.
  EXPECT_EQ(record["provisions"][0]["authorization"], "Bearer id-token");
  EXPECT_EQ(record["provisions"][0]["raw"],
            R"({"gatewayId":"gw-quonvelli","platform":"relay","botId":"","gatewayEndpoint":"","routeKeys":[],"displayName":"Quonvelli"})");
  EXPECT_EQ(read_channel_secret(state.credentials(), kConn, "_session"), "issued-1");
  // The mark is a hash of the socket URL, a line feed and the gateway id, so it stops matching
  // when either of them changes.
  EXPECT_EQ(load_connection_state(state.store, kConn)->value("provisioned", ""), sha256_hex_lower(socket + "\ngw-quonvelli"));

  // The same settings again: the kept secret, nothing provisioned.
  EXPECT_EQ(secret(), "issued-1@gw-quonvelli");
  // As after a save that failed once the secret was kept: the state names no provisioning.
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson::object()).ok());
  // The scripted connector would answer a second request without a secret, so this result can come
  // only from the kept one.
  EXPECT_EQ(secret(), "issued-1@gw-quonvelli");
  EXPECT_EQ(connector->record()["provisions"].size(), 1u);
  // Reusing the secret also writes the missing mark back.
  EXPECT_EQ(load_connection_state(state.store, kConn)->value("provisioned", ""), sha256_hex_lower(socket + "\ngw-quonvelli"));

  // The runner connects with it, its token checked by the connector.
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return connected(); }, 20s)) << state.status.get(kConn).value_or("");
  // The earlier calls opened no socket, so the runner's upgrade is the first one recorded.
  EXPECT_EQ(connector->record()["upgrades"][0]["gateway"], "gw-quonvelli");
}

TEST_F(RelayFixture, RefusedAndExpiredTokensReDialByTheRules) {
  const std::string refused_secret = "The relay connector refused this gateway's secret. Check the Gateway ID and secret.";
  const std::string revoked =
      "The relay connector refused this gateway. Its secret was revoked: provision or enroll the gateway again.";
  const std::string closed = "The relay connector closed the connection.";
  // Each case scripts what the connector does with successive dials and lists the waits in
  // between. In the first, the 4401 is followed by a dial without a wait, and the one wait of 2 s
  // comes after the drop.
  const struct {
    std::string name;
    std::vector<std::string> sessions;
    // The fake clock moves on by this much at each reading. At 11 a session seems to have lasted
    // at least 11 s; at 0 no time passes.
    std::int64_t seconds_per_reading;
    // The connection is disabled during this wait, which ends the runner. The 9 is never reached,
    // because that runner has to stop by itself.
    std::size_t stop_after_waits;
    std::vector<std::uint64_t> waits;
    std::size_t upgrades;
    std::string status;
  } cases[] = {
      {"refused once after connecting: at once again", {"4401", "drop"}, 0, 1, {2}, 2, closed},
      {"refused twice: revoked, and the runner stops", {"4401", "refuse"}, 0, 9, {}, 2, revoked},
      {"refused before connecting: 2, 4", {"refuse", "refuse"}, 0, 2, {2, 4}, 2, refused_secret},
      {"expired after 11 s: at once again", {"expired", "drop"}, 11, 1, {2}, 2, closed},
      {"expired at once: after the back-off", {"expired", "drop"}, 0, 2, {2, 4}, 2, closed},
  };
  for (const auto& tc : cases) {
    // A new connector for each case starts with an empty record and its own script, and open()
    // then points the connection at its port.
    peer({{"secrets", {{"gw-quonvelli", "gw-secret"}}}, {"sessions", tc.sessions}});
    open(json::object(), "gw-secret");
    std::vector<std::uint64_t> waits;
    // Atomic because the readings come from the runtime's side.
    std::atomic<std::int64_t> clock{0};
    scripted_time.on_steady = [&] {
      // fetch_add returns the value before the addition, so steps of 11 read 0, 11, 22.
      return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.fetch_add(tc.seconds_per_reading)));
    };
    // The wait is recorded and returns at once, so the back-off costs the test no time.
    scripted_time.on_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
      // Whole seconds: a wait of 2300 ms would be recorded as 2.
      waits.push_back(static_cast<std::uint64_t>(d.count() / 1000));
      // The row is disabled before the sleep returns, so the runner finds it so when it wakes and
      // does not dial again.
      if (waits.size() == tc.stop_after_waits) {
        auto db = state.store.open();
        EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
      }
      co_return;
    };
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "relay",
                          .connection_id = std::string(kConn), .generation = 1};
    // Returns once the runner has ended, after which the waits can be read without a lock.
    run_on(runtime, relay_runner(context));
    EXPECT_EQ(waits, tc.waits) << tc.name;
    EXPECT_EQ(connector->record()["upgrades"].size(), tc.upgrades) << tc.name;
    EXPECT_EQ(state.status.get(kConn), tc.status) << tc.name;
    // Both hooks refer to locals of this round, so they are cleared before those go out of scope.
    // The fixture's teardown still uses the channel code afterwards.
    scripted_time.on_sleep = nullptr;
    scripted_time.on_steady = nullptr;
  }
}

}  // namespace
}  // namespace qv::channels
