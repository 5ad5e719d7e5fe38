// A personal Weixin account against a loopback iLink host: the request layer's headers and
// result codes, replies in pieces with the chat's context token, the QR login that links the
// account, and the runner's long poll that answers each message from the account that got it,
// keeping a reply that could not reach Weixin until a later pass delivers it.
#include <gtest/gtest.h>

#include <map>

#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/weixin/weixin.h"
#include "app/core/base64.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/ilink_peer.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace weixin;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

// The second connection's id. The fixture's destructor also looks for a runner under it, so a test
// using a third id has to end that runner itself.
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kAna = "wxid_ana@im.wechat";

ChannelSettings weixin_settings(OrderedJson config) { return ChannelSettings{"weixin", std::move(config), {}}; }

// Type 1 marks a person's message; the bot's own carries 2. The time matters only while the
// connection has no cursor, when messages older than the link are dropped.
Json user_message(std::string id, std::string from, std::string text, std::uint64_t at, std::string context = "ctx-1") {
  return Json{{"message_id", std::move(id)},
              {"from_user_id", std::move(from)},
              {"create_time_ms", at},
              {"message_type", 1},
              {"context_token", std::move(context)},
              {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", std::move(text)}}}}})}};
}

// A successful poll answer. The runner stores the cursor and sends it with its next poll.
Json batch(std::vector<Json> msgs, std::string cursor) {
  return Json{{"ret", 0}, {"msgs", std::move(msgs)}, {"get_updates_buf", std::move(cursor)}};
}

TEST(WeixinRules, BaseAddressesSessionsResultsAndRedirectHosts) {
  // Surrounding blanks and trailing slashes are dropped, so paths can be appended to the result.
  // Plain http is accepted, while a scheme without a host and any other scheme are refused.
  const struct {
    OrderedJson config;
    std::string expected;
  } bases[] = {
      {OrderedJson::object(), "https://ilinkai.weixin.qq.com"},
      {{{"base_url", "  https://ilink.example/// "}}, "https://ilink.example"},
      {{{"base_url", "http://127.0.0.1:9"}}, "http://127.0.0.1:9"},
      {{{"base_url", "https://"}}, "refused"},
      {{{"base_url", "http:///"}}, "refused"},
      {{{"base_url", "ftp://ilink.example"}}, "refused"},
  };
  // A refusal is turned into a word so that both outcomes fit one column of the table.
  for (const auto& tc : bases) {
    SCOPED_TRACE(tc.config.dump());
    auto base = weixin_base_url(weixin_settings(tc.config));
    EXPECT_EQ(base ? *base : std::string("refused"), tc.expected);
  }

  // A stored session counts only when it is an object whose fields are usable strings: the token
  // is trimmed, a blank or numeric account id voids the whole session, and so does text that is
  // not JSON. The runner then has to link the account again.
  const struct {
    std::string stored;
    std::optional<WeixinSession> expected;
  } sessions[] = {
      {R"({"token":" t ","account_id":"bot@im.bot","base_url":"https://ilinkai.weixin.qq.com"})",
       WeixinSession{"t", "bot@im.bot", "https://ilinkai.weixin.qq.com"}},
      {R"({"token":"t","account_id":"  ","base_url":"https://x"})", std::nullopt},
      {R"({"token":"t","account_id":7,"base_url":"https://x"})", std::nullopt},
      {R"(["t","a","b"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& tc : sessions) {
    SCOPED_TRACE(tc.stored);
    EXPECT_EQ(weixin_parse_session(tc.stored), tc.expected);
  }
  // The members are written in this fixed order, and the result is text that
  // weixin_parse_session() accepts.
  EXPECT_EQ(weixin_session_json({"t", "a", "https://b"}), R"({"token":"t","account_id":"a","base_url":"https://b"})");

  // Code -14 in either field ends the session. Code -2 does so only with one of two messages,
  // compared without regard to case but otherwise exactly, so a leading blank prevents the match.
  // A numeric "errmsg" gives an empty message and does not fall back to "msg". A number too large
  // for a signed 64-bit value, or a code sent as a string, reads as 0.
  const struct {
    std::string answer;
    std::int64_t ret, errcode;
    std::string message;
    bool session_error;
  } results[] = {
      {R"({})", 0, 0, "", false},
      {R"({"ret":-14})", -14, 0, "", true},
      {R"({"errcode":-14,"errmsg":"session timeout"})", 0, -14, "session timeout", true},
      {R"({"ret":-2,"errmsg":"Unknown Error"})", -2, 0, "Unknown Error", true},
      {R"({"ret":-2,"msg":"PREPARE FAILED"})", -2, 0, "PREPARE FAILED", true},
      {R"({"ret":-2,"errmsg":" unknown error"})", -2, 0, " unknown error", false},
      {R"({"ret":-2,"errmsg":7,"msg":"unknown error"})", -2, 0, "", false},
      {R"({"ret":18446744073709551615,"errcode":"-14"})", 0, 0, "", false},
  };
  for (const auto& tc : results) {
    SCOPED_TRACE(tc.answer);
    const WeixinResult r = weixin_result(Json::parse(tc.answer));
    EXPECT_EQ(r.ret, tc.ret);
    EXPECT_EQ(r.errcode, tc.errcode);
    EXPECT_EQ(r.message, tc.message);
    EXPECT_EQ(weixin_is_session_error(r.ret, r.errcode, r.message), tc.session_error);
  }

  // Accepted are the domain itself and names ending in a dot plus that domain, so "notweixin" in
  // front of the rest does not pass. Blanks, repeated schemes and trailing slashes are removed
  // first; a path or capital letters lead to refusal.
  const struct {
    std::string host;
    std::optional<std::string> base;
  } hosts[] = {
      {" https://https://sh.ilinkai.weixin.qq.com// ", "https://sh.ilinkai.weixin.qq.com"},
      {"weixin.qq.com", "https://weixin.qq.com"},
      {"SH.ILINKAI.WEIXIN.QQ.COM", std::nullopt},
      {"evil-weixin.qq.com.example", std::nullopt},
      {"notweixin.qq.com", std::nullopt},
      {"sh.weixin.qq.com/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : hosts) {
    SCOPED_TRACE(tc.host);
    EXPECT_EQ(weixin_redirect_base(tc.host), tc.base);
  }

  // The header value is the Base64 form of a decimal number's text, not of its raw bytes, and the
  // number has to fit 32 unsigned bits, whose largest value is 4294967295. Twenty results are
  // sampled, as the function takes no input to vary.
  for (int i = 0; i < 20; ++i) {
    auto digits = base64_decode(weixin_uin());
    ASSERT_TRUE(digits);
    EXPECT_FALSE(digits->empty());
    EXPECT_EQ(digits->find_first_not_of("0123456789"), std::string::npos) << *digits;
    EXPECT_LE(std::stoull(*digits), 4294967295ull);
  }
}

// Runs the Weixin code against a loopback host with a scripted clock: a sleep is recorded and
// moves the steady time forward, so pauses of minutes pass in milliseconds. Tests queue the peer's
// answers and store any state before start(), because the runner begins to poll at once.
class WeixinTest : public test_support::ChannelFixture {
 protected:
  WeixinTest() {
    // The inner block releases the mutex before the coroutine suspends; held across co_await, it
    // would block the test thread and could be unlocked on another thread. The real sleep of 2 ms
    // keeps a polling loop from spinning without pause.
    scripted_time.on_sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      {
        std::lock_guard lock(mu);
        sleeps.push_back(wait);
        steady += wait;
      }
      co_await sleep_for(2ms);
    };
    // Time stands still except for the recorded sleeps, so a deadline can pass only when the code
    // under test waits.
    scripted_time.on_steady = [this] {
      std::lock_guard lock(mu);
      return steady;
    };
    options.proxy = platform::SystemProxy{};
  }
  // The hooks capture this and use members of this class, which are destroyed before those of the
  // base. Runners are therefore cancelled here, and the wait lasts until no task is left that
  // could still touch the mutex, the clock or the peer.
  ~WeixinTest() override {
    for (auto id : {kConn, kOther})
      if (auto entry = state.runners.take(id)) entry->task->cancel();
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }

  // The session's base is the loopback host, so whatever is sent with it stays on this machine.
  WeixinSession session_of(std::string token) const { return {std::move(token), "bot@im.bot", peer.base()}; }

  // A connection whose account is linked already.
  ChannelConnection linked(std::string_view id, std::string token, std::string config) {
    // The session is stored under the connection's own id and the Weixin session key. A runner
    // that finds it there begins polling without showing a QR code.
    auto c = connection("weixin", config, id);
    EXPECT_TRUE(store_channel_secret(state.credentials(), id, kWeixinSessionKey,
                                     weixin_session_json(session_of(std::move(token))))
                    .ok());
    return c;
  }
  ChannelConnection linked(std::string_view id, std::string token) {
    return linked(id, std::move(token), Json{{"base_url", peer.base()}}.dump());
  }

  // Calls the sending layer directly, without dispatcher, runner or outbox. The strings are passed
  // as owned copies, and the sleep hook is copied so that the fixture keeps its own.
  SendResult send(std::string text, std::optional<std::string> token) {
    WeixinSleep sleep = scripted_time.on_sleep;
    return run_on(runtime, weixin_send(session_of("tok-a"), std::string(kAna), std::move(text), std::move(token),
                                       std::move(sleep), options));
  }

  // The channel has to be registered before a connection of its kind can be started. The options
  // are handed over here, so a test that needs others replaces them first.
  void start() {
    ASSERT_TRUE(add_weixin_channel(state, options).ok());
    start_channel(state, kConn);
  }

  std::string status() { return state.status.get(kConn).value_or(""); }
  bool status_becomes(std::string_view wanted, std::string_view id = kConn) {
    return test::eventually([&] { return state.status.get(id).value_or("") == wanted; }, 20s);
  }
  // Returns a copy taken under the lock, because the runner may be adding to the list at the same
  // time.
  std::vector<std::chrono::milliseconds> sleeps_seen() {
    std::lock_guard lock(mu);
    return sleeps;
  }
  OrderedJson stored_state(std::string_view id = kConn) {
    auto s = load_connection_state(state.store, id);
    return s ? *s : OrderedJson();
  }

  test::IlinkPeer peer;
  http::HttpClientOptions options;
  std::vector<std::chrono::milliseconds> sleeps;  // guarded by mu
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};  // guarded by mu
};

TEST_F(WeixinTest, AReplyGoesOutInPiecesWithTheContextTokenAndTheILinkHeaders) {
  // 4,500 characters split at 2,000 give pieces of 2,000, 2,000 and 500; a letter for each shows
  // that the cuts fall exactly there and the order holds.
  std::string text = std::string(2000, 'a') + std::string(2000, 'b') + std::string(500, 'c');
  ASSERT_TRUE(send(text, "ctx-9").ok());
  const auto sent = peer.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(peer.texts(), (std::vector<std::string>{std::string(2000, 'a'), std::string(2000, 'b'), std::string(500, 'c')}));
  // Each piece is a message of its own and needs its own client_id. Sending the same piece again
  // after a refusal keeps the id, as the next test checks.
  std::set<std::string> client_ids;
  for (const auto& s : sent) {
    EXPECT_EQ(s.token, "tok-a");
    EXPECT_EQ(s.body["msg"]["context_token"], "ctx-9");
    client_ids.insert(s.body["msg"]["client_id"].get<std::string>());
  }
  EXPECT_EQ(client_ids.size(), 3u);
  // The pause of one second lies between pieces: three pieces make two pauses, with none after the
  // last.
  EXPECT_EQ(sleeps_seen(), (std::vector<std::chrono::milliseconds>{1s, 1s}));

  // The first piece as it went over the wire: members and headers in their order.
  OrderedJson body = OrderedJson::parse(peer.requests().front().body);
  const std::string client_id = body["msg"]["client_id"];
  // The prefix is 17 characters long, which leaves 16 for the part that differs between messages.
  EXPECT_TRUE(client_id.starts_with("quonvelli-weixin-") && client_id.size() == 33) << client_id;
  // The parts that vary are replaced so that everything else, including the order of the members,
  // can be compared as one string.
  body["msg"]["client_id"] = "X";
  body["msg"]["item_list"][0]["text_item"]["text"] = "T";
  EXPECT_EQ(body.dump(),
            R"({"msg":{"from_user_id":"","to_user_id":"wxid_ana@im.wechat","client_id":"X","message_type":2,)"
            R"("message_state":2,"item_list":[{"type":1,"text_item":{"text":"T"}}],"context_token":"ctx-9"},)"
            R"("base_info":{"channel_version":"2.2.0"}})");
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].headers) names.push_back(name);
  // An absent header gets the index past the end, which would still satisfy the last comparison;
  // the value checks below show that it is really there.
  auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("AuthorizationType"), at("X-WECHAT-UIN"));
  EXPECT_LT(at("X-WECHAT-UIN"), at("iLink-App-Id"));
  EXPECT_LT(at("iLink-App-Id"), at("iLink-App-ClientVersion"));
  EXPECT_LT(at("iLink-App-ClientVersion"), at("Authorization"));
  const auto header = [&](std::string_view name) { return peer.requests().front().header(name).value_or(""); };
  EXPECT_EQ(header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(header("iLink-App-Id"), "bot");
  EXPECT_EQ(header("iLink-App-ClientVersion"), "131584");
  EXPECT_EQ(header("Authorization"), "Bearer tok-a");

  EXPECT_TRUE(send("", "ctx-9").ok());
  EXPECT_EQ(peer.sent().size(), 3u) << "an empty reply sends nothing";
}

TEST_F(WeixinTest, RefusedRepliesAreRetriedWithoutTheTokenOrAfterAPauseThenFail) {
  // A send without a scripted answer succeeds, so one refusal in the list can be followed by
  // success. A session error with a context token is retried at once without the token; without a
  // token to drop, it ends the send. Another -2 is tried up to three times, 3 s apart, with the
  // token kept. Any other code, such as ret 1, fails on the first attempt.
  const struct {
    std::vector<Json> answers;
    std::optional<std::string> token;
    std::string expected;
    std::vector<bool> with_token;
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {{{{"ret", -2}, {"errmsg", "UNKNOWN error"}}}, "ctx", "", {true, false}, {}},
      {{{{"ret", -2}, {"errmsg", "unknown error"}}, {{"ret", -2}, {"errmsg", "unknown error"}}},
       "ctx",
       "Weixin will not send to this chat until the person writes to the bot again.",
       {true, false},
       {}},
      {{{{"ret", -2}, {"errmsg", "busy"}}, {{"ret", -2}, {"errmsg", "busy"}}, {{"ret", -2}, {"errmsg", "busy"}}},
       "ctx",
       "Weixin refused the reply (ret -2, errcode 0).",
       {true, true, true},
       {3s, 3s}},
      {{{{"errcode", -14}}}, std::nullopt, "Weixin will not send to this chat until the person writes to the bot again.",
       {false}, {}},
      {{{{"ret", 1}, {"errcode", 40001}}}, std::nullopt, "Weixin refused the reply (ret 1, errcode 40001).", {false}, {}},
      {{{{"ret", -2}, {"errmsg", "busy"}}}, std::nullopt, "", {false, false}, {3s}},
  };
  // The peer's list of sent messages grows over all cases, so each case looks only at the entries
  // from this offset on.
  std::size_t before = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected + " / " + std::to_string(tc.answers.size()));
    {
      std::lock_guard lock(mu);
      sleeps.clear();
    }
    for (const auto& a : tc.answers) peer.push_send_answer(a);
    auto sent = send("hello", tc.token);
    EXPECT_EQ(sent ? std::string() : sent.error().message, tc.expected);
    // Every refusal that ends the send stands, as the runner drops such a reply.
    EXPECT_EQ(!sent && sent.error().refused_for_good(), !tc.expected.empty());
    const auto all = peer.sent();
    ASSERT_EQ(all.size() - before, tc.with_token.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < tc.with_token.size(); ++i) {
      EXPECT_EQ(all[before + i].body["msg"].contains("context_token"), tc.with_token[i]) << i;
      ids.insert(all[before + i].body["msg"]["client_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 1u) << "the same piece is sent again with its client_id";
    EXPECT_EQ(sleeps_seen(), tc.waits);
    before = all.size();
  }
  // The connection breaks without an answer, so nothing was refused. The error is marked
  // differently because the runner keeps such a reply for a later pass and drops a refused one.
  peer.drop_sends(1);
  auto lost = send("hello", std::nullopt);
  EXPECT_EQ(lost ? std::string() : lost.error().message, "Could not reach Weixin.");
  EXPECT_FALSE(!lost && lost.error().refused_for_good()) << "an outage passes";
}

TEST_F(WeixinTest, TheQrLoginLinksTheAccountAndItsMessagesAreAnsweredInOrder) {
  allow(kAna, "owner");
  // The trailing slash is there to be removed: the session stored below must hold the address
  // without it.
  connection("weixin", Json{{"base_url", peer.base() + "/"}}.dump());
  peer.push_status({{"status", "scaned"}});
  // The redirect names a host outside the accepted domain, so the login stays where it is and the
  // confirmation queued next still reaches it.
  peer.push_status({{"status", "scaned_but_redirect"}, {"redirect_host", "ilink.example.com"}});
  peer.push_status({{"status", "confirmed"}, {"bot_token", " tok-a "}, {"ilink_bot_id", "bot@im.bot"}});
  start();
  ASSERT_TRUE(status_becomes("Connected")) << status() << log_text();
  EXPECT_EQ(weixin_load_session(state.credentials(), kConn), session_of("tok-a"));
  // Once the account is linked, the code and its note must be gone; a missing entry and an empty
  // one are equally good.
  auto shown = state.display.get(kConn);
  EXPECT_TRUE(!shown || (!shown->qr && !shown->note));
  EXPECT_EQ(peer.qr_codes(), 1);
  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(requests[1].target, "/ilink/bot/get_qrcode_status?qrcode=qr-1");
  EXPECT_FALSE(requests[1].header("Authorization")) << "the login asks without a token";

  // Linking empties the state and sets `since`; older messages wait for the first cursor.
  const OrderedJson st = stored_state();
  ASSERT_TRUE(st.contains("since") && st["since"].is_number_unsigned()) << st.dump();
  const std::uint64_t since = st["since"];
  // Without a cursor, `since` decides: the message one millisecond older gets no answer, the next
  // one does. Its repeated id, the group message and the bot's own message of type 2 must not
  // produce replies either.
  peer.push_updates("tok-a", batch({user_message("m-old", std::string(kAna), "before the link", since - 1),
                                    user_message("m-1", std::string(kAna), " Hi ", since + 1, "ctx-1"),
                                    user_message("m-1", std::string(kAna), " Hi ", since + 1, "ctx-1"),
                                    Json{{"message_id", "m-group"}, {"from_user_id", "wxid_bo"}, {"group_id", "g1"},
                                         {"create_time_ms", since + 2}, {"context_token", "ctx-bo"},
                                         {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "hey"}}}}})}},
                                    Json{{"message_id", "m-own"}, {"from_user_id", "bot@im.bot"}, {"message_type", 2},
                                         {"create_time_ms", since + 3},
                                         {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "me"}}}}})}}},
                                   "cursor-1"));
  // The time 5 lies far before the link, yet this message is answered, because the previous batch
  // has given the connection a cursor.
  peer.push_updates("tok-a", Json{{"ret", 0}, {"longpolling_timeout_ms", 1},
                                  {"msgs", Json::array({user_message("m-2", std::string(kAna), "later", 5, "ctx-2")})},
                                  {"get_updates_buf", "cursor-2"}});
  ASSERT_TRUE(test::eventually([&] { return peer.sent().size() >= 2; }, 20s)) << log_text();
  // That no further reply comes cannot be waited for as an event, so extra replies get a moment in
  // which to show up before the count is taken.
  std::this_thread::sleep_for(300ms);
  const auto sent = peer.sent();
  ASSERT_EQ(sent.size(), 2u) << "the duplicate, the group, the bot's own and the old message get no answer";
  EXPECT_EQ(sent[0].body["msg"]["to_user_id"], kAna);
  EXPECT_EQ(sent[0].body["msg"]["context_token"], "ctx-1");
  EXPECT_EQ(sent[1].body["msg"]["context_token"], "ctx-2") << "with a cursor, `since` no longer filters";
  EXPECT_EQ(peer.texts(), (std::vector<std::string>{"Hello from Quon.", "Hello from Quon."}));
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[0].text.find("Hi"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return stored_state().value("cursor", "") == "cursor-2"; }));
  const OrderedJson after = stored_state();
  // The newest token per sender is kept, so ctx-2 has replaced ctx-1. The group message's sender
  // is remembered too, although it got no answer; the bot's own message leaves no entry.
  EXPECT_EQ(after["contexts"].dump(), R"({"wxid_ana@im.wechat":"ctx-2","wxid_bo":"ctx-bo"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  // The next poll asks with the cursor.
  ASSERT_TRUE(test::eventually([&] { return peer.polls("tok-a") >= 3; }));
  // The loop overwrites the body each time, which leaves that of the latest poll, made after both
  // batches had been taken.
  std::string last_poll;
  for (const auto& r : peer.requests())
    if (r.target == "/ilink/bot/getupdates") last_poll = r.body;
  EXPECT_EQ(Json::parse(last_poll)["get_updates_buf"], "cursor-2");
}

TEST_F(WeixinTest, TheDefaultHostsLoginFollowsARedirectWithinTencentsDomain) {
  // One TLS peer stands for both host names, with a certificate from the test's own authority. Its
  // client options replace the fixture's before start(), since they are what brings requests for
  // the real names to it.
  test::TestCa ca;
  test::IlinkPeer tencent(ca, {"ilinkai.weixin.qq.com", "sh.ilinkai.weixin.qq.com"});
  options = tencent.options();
  connection("weixin");
  tencent.push_status({{"status", "scaned_but_redirect"}, {"redirect_host", "sh.ilinkai.weixin.qq.com"}});
  tencent.push_status({{"status", "scaned_but_redirect"}, {"redirect_host", "ilink.example.com"}});
  // This confirmation names a base address of its own, which the session stores without the
  // trailing slash. In the loopback login, where none is given, the session keeps the address the
  // login used.
  tencent.push_status({{"status", "confirmed"}, {"bot_token", "tok-t"}, {"ilink_bot_id", "bot@im.bot"},
                       {"baseurl", "https://sh.ilinkai.weixin.qq.com/"}});
  start();
  ASSERT_TRUE(status_becomes("Connected")) << status() << log_text();
  EXPECT_EQ(weixin_load_session(state.credentials(), kConn),
            (WeixinSession{"tok-t", "bot@im.bot", "https://sh.ilinkai.weixin.qq.com"}));
  std::vector<std::string> hosts;
  // Host and path together show each hop. The query is cut off; a target without one is kept
  // whole, because find() then returns npos.
  for (const auto& r : tencent.requests()) hosts.push_back(r.header("Host").value_or("") + " " + r.target.substr(0, r.target.find('?')));
  ASSERT_GE(hosts.size(), 5u);
  EXPECT_EQ(hosts[0], "ilinkai.weixin.qq.com /ilink/bot/get_bot_qrcode");
  EXPECT_EQ(hosts[1], "ilinkai.weixin.qq.com /ilink/bot/get_qrcode_status");
  // Moved by the first answer; the second, outside Tencent's domain, is ignored.
  EXPECT_EQ(hosts[2], "sh.ilinkai.weixin.qq.com /ilink/bot/get_qrcode_status");
  EXPECT_EQ(hosts[3], "sh.ilinkai.weixin.qq.com /ilink/bot/get_qrcode_status");
  // After linking, the polls go to the base address in the session and not back to the default
  // host.
  EXPECT_EQ(hosts[4], "sh.ilinkai.weixin.qq.com /ilink/bot/getupdates");
}

TEST_F(WeixinTest, TwoAccountsWithEqualSettingsEachReplyFromTheirOwn) {
  // The same person writes to both accounts; the dispatcher's replies go out from the
  // connection that holds the chat, with that account's token and context.
  linked(kConn, "tok-a", "{}");
  // Both configs are empty, which by itself means the default host. The replies reach the peer
  // because the address is taken from each connection's stored session.
  linked(kOther, "tok-b", "{}");
  // The same person has a different context token in each connection's state, so a mix-up between
  // the accounts would show in the reply.
  for (auto [id, ctx] : {std::pair{kConn, "ctx-from-a"}, std::pair{kOther, "ctx-from-b"}})
    ASSERT_TRUE(save_connection_state(state.store, id, OrderedJson{{"contexts", {{std::string(kAna), ctx}}}}).ok());
  // The channel is only registered and no runner is started: a message can be sent for a
  // connection that is not polling.
  ASSERT_TRUE(add_weixin_channel(state, options).ok());
  const struct {
    std::string_view connection;
    std::string chat, token;
    std::optional<std::string> context;
  } cases[] = {
      {kOther, std::string(kAna), "tok-b", "ctx-from-b"},
      {kConn, std::string(kAna), "tok-a", "ctx-from-a"},
      {kOther, "wxid_new", "tok-b", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.connection) + " " + tc.chat);
    ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(tc.connection), tc.chat, "from Quon")).ok());
    const auto last = peer.sent().back();
    EXPECT_EQ(last.token, tc.token);
    EXPECT_EQ(last.body["msg"]["to_user_id"], tc.chat);
    // For a chat without a stored context the member is left out altogether instead of being sent
    // empty.
    if (tc.context) EXPECT_EQ(last.body["msg"]["context_token"], *tc.context);
    else EXPECT_FALSE(last.body["msg"].contains("context_token"));
  }
  // The session is looked up for each send, so its removal takes effect at once, even though the
  // other connection still holds a valid one.
  ASSERT_TRUE(delete_channel_secret(state.credentials(), kOther, kWeixinSessionKey).ok());
  auto unlinked = run_on(runtime, send_channel_message(state, std::string(kOther), std::string(kAna), "from Quon"));
  EXPECT_EQ(unlinked ? std::string() : unlinked.error().message,
            "Link this Weixin account first: scan the QR code in Settings → Channels.")
      << "another account's session is never borrowed";
}

TEST_F(WeixinTest, AReplyThatDidNotReachWeixinIsSentOnTheNextPass) {
  allow(kAna, "owner");
  linked(kConn, "tok-a");
  // With a cursor already stored, `since` plays no part, and messages stamped 1 and 2 are taken.
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"cursor", "c0"}}).ok());
  // The first send loses its connection. The peer does not list it as sent, so the two messages
  // counted below are the second reply and the repeated first one.
  peer.drop_sends(1);
  peer.push_updates("tok-a", batch({user_message("m-1", std::string(kAna), "first", 1),
                                    user_message("m-2", std::string(kAna), "second", 2)},
                                   "c1"));
  start();
  ASSERT_TRUE(test::eventually([&] { return peer.sent().size() >= 2; }, 20s)) << log_text();
  const auto sent = peer.sent();
  ASSERT_EQ(sent.size(), 2u) << "the second reply goes out beside the lost first, the first on the next pass";
  EXPECT_EQ(turns_seen().size(), 2u) << "the resend runs no second turn";
  EXPECT_NE(log_text().find("Weixin reply failed: Could not reach Weixin."), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }));
  // The cursor moved on although a reply was still owed: the reply waits in the outbox, so its
  // message need not be fetched again.
  EXPECT_EQ(stored_state().value("cursor", ""), "c1");
}

// Weixin took the reply, but the store will not delete its row: the log says why, and the
// row goes again on the next pass.
TEST_F(WeixinTest, ADeliveredReplyWhoseRowTheStoreKeepsIsLoggedAndGoesAgain) {
  allow(kAna, "owner");
  linked(kConn, "tok-a");
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"cursor", "c0"}}).ok());
  {
    // The trigger makes every delete from the outbox fail with the text "refused", while inserts
    // still work. The block closes this database handle before the runner starts.
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE DELETE ON channel_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  peer.push_updates("tok-a", batch({user_message("m-1", std::string(kAna), "first", 1)}, "c1"));
  start();
  ASSERT_TRUE(test::eventually([&] { return peer.sent().size() >= 2; }, 20s)) << log_text();
  EXPECT_EQ(turns_seen().size(), 1u) << "the row goes again, the turn does not";
  // Sending again uses the row that is there; it does not add another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
  const std::string log = log_text();
  // The second search starts at the failure line, so a "refused" that appears earlier in the log
  // does not count.
  const auto at = log.find("Weixin reply failed: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("refused", at), std::string::npos) << log;
}

TEST_F(WeixinTest, AReplyWeixinRefusesForGoodIsNotKept) {
  allow(kAna, "owner");
  linked(kConn, "tok-a");
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"cursor", "c0"}}).ok());
  // Neither code asks for another attempt, so the send ends after one try with a refusal that
  // stands.
  peer.push_send_answer({{"ret", 5}, {"errcode", 1}});
  peer.push_updates("tok-a", batch({user_message("m-1", std::string(kAna), "first", 1)}, "c1"));
  start();
  ASSERT_TRUE(status_becomes("Weixin refused the reply (ret 5, errcode 1).")) << status();
  // Further polls give the runner the chance to send the reply again; the count of one below means
  // that it did not.
  ASSERT_TRUE(test::eventually([&] { return peer.polls("tok-a") >= 3; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_EQ(peer.sent().size(), 1u);
}

TEST_F(WeixinTest, ALongPollThatRunsOutOfTimeIsSimplyAskedAgain) {
  linked(kConn, "tok-a");
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"cursor", "c0"}}).ok());
  // The host asks for a 1 ms window, raised to 5 s: the next poll gives up after 15 s, not 45.
  peer.push_updates("tok-a", {{"ret", 0}, {"longpolling_timeout_ms", 1}, {"msgs", Json::array()}});
  // The second poll is held without an answer. Its limit follows from the window after raising, 5
  // s plus 10 s of grace, and it runs in real time, because the scripted clock covers only the
  // sleeps.
  peer.stall_polls("tok-a", 1);
  start();
  // The wait of 35 s is long enough for the 15 s limit and too short for one of 45 s, so a third
  // poll in time shows which of them applied.
  ASSERT_TRUE(test::eventually([&] { return peer.polls("tok-a") >= 3; }, 35s)) << status() << log_text();
  EXPECT_EQ(status(), "Connected");
  EXPECT_EQ(log_text().find("Weixin channel unavailable"), std::string::npos) << "running out of time is no failure";
}

TEST_F(WeixinTest, AnEndedSessionPausesOnceThenTheAccountIsLinkedAgain) {
  linked(kConn, "tok-a");
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"cursor", "c0"}}).ok());
  // A good poll comes first, then the ended session twice in a row, once in each of the two code
  // fields. The first end keeps the session and pauses; the second deletes it and opens a new QR
  // login.
  peer.push_updates("tok-a", batch({}, "c1"));
  peer.push_updates("tok-a", {{"ret", -14}});
  peer.push_updates("tok-a", {{"errcode", -14}});
  start();
  ASSERT_TRUE(test::eventually([&] { return peer.qr_codes() >= 1; }, 20s)) << status() << log_text();
  ASSERT_TRUE(status_becomes("Waiting for the QR code scan")) << status();
  EXPECT_FALSE(weixin_load_session(state.credentials(), kConn)) << "the second end deletes the session";
  // The pause of ten minutes shows up in the recorded waits, although only about 2 ms of real time
  // pass.
  auto waits = sleeps_seen();
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::milliseconds(600s)), waits.end());
  auto shown = state.display.get(kConn);
  ASSERT_TRUE(shown && shown->qr);
  EXPECT_EQ(*shown->qr, "https://liteapp.weixin.qq.com/q/code1");
  EXPECT_EQ(shown->note, "Scan with WeChat to link this account.");
  const std::string log = log_text();
  EXPECT_NE(log.find("Weixin session ended"), std::string::npos);
}

// Writes around a login that the store refuses end nothing by themselves, and the log says
// why: the emptied state after a link, and the removal of a login Weixin ended.
TEST_F(WeixinTest, ALinkWhoseStateTheStoreRefusesIsLogged) {
  connection("weixin", Json{{"base_url", peer.base() + "/"}}.dump());
  {
    // The trigger fires only when the state column is updated, so the rest of the connection's row
    // can still be written while the link is made.
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE UPDATE OF state ON channel_connections "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  peer.push_status({{"status", "confirmed"}, {"bot_token", "tok-a"}, {"ilink_bot_id", "bot@im.bot"}});
  start();
  ASSERT_TRUE(test::eventually([&] {
    const std::string log = log_text();
    const auto at = log.find("Weixin channel state could not be saved: ");
    return at != std::string::npos && log.find("refused", at) != std::string::npos;
  }, 20s)) << log_text();
  EXPECT_EQ(weixin_load_session(state.credentials(), kConn), session_of("tok-a")) << "the link itself holds";
}

TEST_F(WeixinTest, AnEndedLoginTheStoreWillNotForgetIsLogged) {
  linked(kConn, "tok-a");
  ASSERT_TRUE(save_connection_state(state.store, kConn, OrderedJson{{"cursor", "c0"}}).ok());
  peer.push_updates("tok-a", {{"ret", -14}});
  peer.push_updates("tok-a", {{"errcode", -14}});
  // Both ended polls are needed to get here: the first only pauses, and the second leads to the
  // removal that now fails.
  store->fail_removes = true;
  start();
  ASSERT_TRUE(test::eventually([&] {
    return log_text().find("Weixin login could not be removed: The keyring is locked.") != std::string::npos;
  }, 20s)) << log_text();
}

TEST_F(WeixinTest, TheLoginEndsForGoodAfterTheFourthExpiredCode) {
  connection("weixin", Json{{"base_url", peer.base()}}.dump());
  // The blank account id makes this confirmation unusable, so the login is reported as failed and
  // begins again with a fresh code.
  peer.push_status({{"status", "confirmed"}, {"bot_token", "t"}, {"ilink_bot_id", " "}});
  // The first three expiries each bring a new code, and the fourth ends the login.
  for (int i = 0; i < 4; ++i) peer.push_status({{"status", "expired"}});
  start();
  // The runner's entry disappears only when it has finished for good. After a passing failure it
  // would wait and stay registered.
  ASSERT_TRUE(test::eventually([&] { return !state.runners.generation_of(kConn); }, 20s)) << status();
  EXPECT_EQ(status(), "The QR code expired. Switch this connection off and on to show a new one.");
  // One code for the login without account details, then one more for it and three renewals.
  EXPECT_EQ(peer.qr_codes(), 5);
  // An expired code must not stay on display, as scanning it would lead nowhere.
  auto shown = state.display.get(kConn);
  EXPECT_TRUE(!shown || (!shown->qr && !shown->note));
  const std::string log = log_text();
  EXPECT_NE(log.find("Weixin login unavailable: Weixin confirmed the login without account details. Try again."),
            std::string::npos);
  // The pause of 2 s belongs to the failed confirmation, after which the login was tried again.
  auto waits = sleeps_seen();
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::milliseconds(2s)), waits.end());
  EXPECT_FALSE(weixin_load_session(state.credentials(), kConn));
}

TEST_F(WeixinTest, ALoginStillOpenAfterItsLifetimeExpires) {
  // No status is queued, so the peer goes on reporting that nobody has scanned the code.
  connection("weixin", Json{{"base_url", peer.base()}}.dump());
  start();
  // Every status answer is "wait"; the fake clock moves one second per poll.
  ASSERT_TRUE(test::eventually([&] { return !state.runners.generation_of(kConn); }, 60s)) << status();
  EXPECT_EQ(status(), "The QR code expired. Switch this connection off and on to show a new one.");
  // Running out the login's own lifetime ends it with the same message but without renewals,
  // unlike an "expired" answer from the host, so a single code was fetched.
  EXPECT_EQ(peer.qr_codes(), 1);
}

}  // namespace
}  // namespace qv::channels
