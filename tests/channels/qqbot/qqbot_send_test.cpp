// QQ's HTTP side against a loopback open platform: the token answer (a rate limit is no
// verdict on the credentials), the chat keys a reply may go to, replies cut into pieces of
// 4000 characters that answer a received message while its reference allows (3300 s in a
// direct chat, 240 s in a group, five replies), and the one retry after a 401.
#include <gtest/gtest.h>

#include "app/channels/qqbot/qqbot.h"
#include "app/core/json.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/qq_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace qqbot;
namespace {

using namespace std::chrono_literals;

// Every test sends to a peer on loopback, and the steady clock is `start` plus `elapsed`, so a
// test moves through a reference's window by storing a number instead of waiting. The order of the
// fields matters: `peer` is built from `ca`, and `base` reads the peer's address, so both must
// exist before it.
class QqSend : public test_support::ChannelFixture {
 protected:
  QqSend() : peer(ca, {}), base("QUONVELLI_QQ_URL", peer.api_url()) {
    // The clock is worked out at each call, and `elapsed` is atomic because the runtime may read
    // it on another thread while the test sets it.
    scripted_time.on_steady = [this] { return start + std::chrono::seconds(elapsed.load()); };
  }
  // Tests pass a different app id for each case. Access tokens are kept by app, so a reused id
  // could be answered from the cache and spoil the counts of token requests.
  QqBotSettings app(std::string id) {
    auto qq = qqbot_settings(ChannelSettings{"qqbot", OrderedJson{{"appId", id}}, {{"appSecret", "qq-secret"}}});
    EXPECT_TRUE(qq.ok());
    return qq.ok() ? *qq : QqBotSettings{};
  }
  // The failure's sentence, "" when it was sent; `stands` says whether it refused for good.
  std::string send(const QqBotSettings& qq, std::string chat, std::string text, std::optional<std::string> id = {}) {
    auto sent = test_support::run_on(runtime, qqbot_send(state, qq_client(30s), qq, std::move(chat), std::move(text), id));
    // Each send overwrites `stands`, so it has to be read before the next one.
    stands = !sent && sent.error().refused_for_good();
    return sent ? std::string() : sent.error().message;
  }
  bool stands = false;
  std::string token(const QqBotSettings& qq) {
    // Token and error share one string, which lets a case compare the sentence directly.
    auto t = test_support::run_on(runtime, qqbot_token(qq_client(30s), qq, state.tokens));
    return t ? *t : t.error().message;
  }

  test::TestCa ca;
  test::QqPeer peer;
  test::ScopedEnv base;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> elapsed{0};
};

TEST_F(QqSend, ARateLimitedTokenAnswerIsNoRejectionOfTheCredentials) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // What decides is more than the status. A 200 whose body carries an error code still reads as a
  // rejection, while 429 and 503 only say that no token was issued. The platform's message is
  // trimmed, and "request failed" stands in when there is none.
  const std::vector<Case> cases{
      {"rate limited", 429, R"({"code":100013,"message":"too many requests"})",
       "QQ did not issue an access token (HTTP 429): too many requests"},
      {"refused", 401, R"({"code":100016,"message":" invalid appsecret "})",
       "QQ rejected this App ID or App Secret. (invalid appsecret)"},
      {"refused with 200", 200, R"({"code":100007,"message":"appid invalid"})",
       "QQ rejected this App ID or App Secret. (appid invalid)"},
      {"server trouble", 503, R"({"code":1})", "QQ did not issue an access token (HTTP 503): request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.answer_tokens({{c.status, c.body}});
    EXPECT_EQ(token(app("1" + std::to_string(c.status))), c.error);
  }
}

TEST_F(QqSend, ATokenIsKeptForItsClampedLifetimeLess120Seconds) {
  struct Case {
    Json expires_in;
    std::int64_t kept_s;
  };
  // The lifetime is clamped to 300 through 7200 seconds: 60 becomes 300 and 86400 becomes 7200. A
  // string with a plus sign counts as a number; a negative, empty, overlong or absent value falls
  // back to 7200.
  const std::vector<Case> cases{{60, 300}, {86400, 7200}, {"+600", 600}, {"-5", 7200}, {nullptr, 7200},
                                {"", 7200}, {"99999999999999999999999", 7200}, {1800, 1800}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.dump());
    std::atomic<std::int64_t> at{0};
    // A cache and a clock of its own for each case, so nothing kept by an earlier one can answer.
    AccessTokenCache tokens([&] { return start + std::chrono::seconds(at.load()); });
    Json answer{{"access_token", "t-" + std::to_string(n)}};
    // The null row stands for an answer without the field.
    if (!c.expires_in.is_null()) answer["expires_in"] = c.expires_in;
    peer.answer_tokens({{200, answer.dump()}});
    const QqBotSettings qq = app("50" + std::to_string(n++));
    const auto fetch = [&] {
      auto t = test_support::run_on(runtime, qqbot_token(qq_client(30s), qq, tokens));
      EXPECT_TRUE(t.ok());
    };
    const std::size_t before = peer.token_requests();
    fetch();
    // With 300 s kept, the second fetch comes at 179 s, when 121 s remain, and must be answered
    // from the cache. The third comes at 181 s, when 119 s remain, and must ask QQ again.
    at = c.kept_s - 121;
    fetch();
    EXPECT_EQ(peer.token_requests(), before + 1) << "kept while more than 120 s remain";
    at = c.kept_s - 119;
    fetch();
    EXPECT_EQ(peer.token_requests(), before + 2);
  }
}

TEST_F(QqSend, OnlyC2cAndGroupKeysWithValidOpenidsAreSentTo) {
  const QqBotSettings qq = app("2001");
  struct Case {
    std::string chat;
    std::string path;  // empty: refused before any request
  };
  // An openid may have 128 characters but not 129, and a dot is refused while a hyphen and an
  // underscore pass. A missing or unknown prefix is refused as well.
  const std::vector<Case> cases{
      {"c2c:U-1_a", "/v2/users/U-1_a/messages"},
      {"group:G9", "/v2/groups/G9/messages"},
      {"group:" + std::string(128, 'g'), "/v2/groups/" + std::string(128, 'g') + "/messages"},
      {"group:" + std::string(129, 'g'), ""},
      {"c2c:", ""},
      {"dm:U1", ""},
      {"group:G.9", ""},
      {"U1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    const std::size_t before = peer.messages().size();
    EXPECT_EQ(send(qq, c.chat, "hi"), c.path.empty() ? "QQ chat identifier was invalid." : "");
    EXPECT_EQ(stands, c.path.empty()) << "an invalid chat refuses for good";
    const auto sent = peer.messages();
    // Stops the test here, because `back()` below would otherwise read an earlier case's message.
    ASSERT_EQ(sent.size(), before + (c.path.empty() ? 0 : 1));
    if (!c.path.empty()) {
      EXPECT_EQ(sent.back().path, c.path);
    }
  }
  // Three rows of the table were sent, so the count has to stay at three.
  EXPECT_EQ(send(qq, "c2c:U1", ""), "");
  EXPECT_EQ(peer.messages().size(), 3u) << "an empty reply sends nothing";
}

TEST_F(QqSend, PiecesAnswerTheirMessageWhileTheReferenceAllows) {
  const QqBotSettings qq = app("2002");
  // The sequence number of a piece that answers nothing: its position plus the Unix time modulo
  // 60000. At 1,800,000,123 the remainder is 123, so the first piece gets 124.
  const auto seq_base = [this](std::int64_t piece) { return piece + state.services.unix_s() % 60000; };
  // The reference must be entered before the send, under the same app and chat; its window starts
  // at the time given here.
  qq_reply_refs(state).remember(qq.app_id, "c2c:U1", "m-1", start);
  // 9000 characters make pieces of 4000, 4000 and 1000, which take sequence numbers 1 to 3 of the
  // reference.
  ASSERT_EQ(send(qq, "c2c:U1", std::string(4000, 'a') + std::string(4000, 'b') + std::string(1000, 'c'), "m-1"), "");
  auto sent = peer.messages();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].body.value("msg_id", ""), "m-1");
    EXPECT_EQ(sent[i].body["msg_seq"], i + 1);
    EXPECT_EQ(sent[i].body["msg_type"], 0);
    EXPECT_EQ(sent[i].authorization, "QQBot qq-token-1");
  }
  EXPECT_EQ(sent[2].body["content"], std::string(1000, 'c'));
  // The opening `{"content":"` is 12 characters long, so 36 letters fill up the 48 compared. The
  // raw text is checked because a parsed body would not show the order of its keys.
  EXPECT_EQ(sent[0].raw.substr(0, 48), R"({"content":")" + std::string(4000, 'a').substr(0, 36))
      << "content first, as the platform lists it";
  EXPECT_TRUE(sent[0].raw.ends_with(R"(","msg_type":0,"msg_id":"m-1","msg_seq":1})")) << sent[0].raw.substr(4000);
  // Two more replies use the reference up; the sixth piece goes out on its own.
  ASSERT_EQ(send(qq, "c2c:U1", "four", "m-1"), "");
  ASSERT_EQ(send(qq, "c2c:U1", "five", "m-1"), "");
  ASSERT_EQ(send(qq, "c2c:U1", "six", "m-1"), "");
  sent = peer.messages();
  // Pieces count against the reference, not calls: three from the first send, then "four" and
  // "five" make five, so "six" carries no `msg_id`.
  EXPECT_EQ(sent[4].body["msg_seq"], 5);
  EXPECT_FALSE(sent[5].body.contains("msg_id"));
  EXPECT_EQ(sent[5].body["msg_seq"], seq_base(1));
  // The dispatcher passes no id: the chat's latest message answers; another chat's does not.
  qq_reply_refs(state).remember(qq.app_id, "c2c:U2", "m-2", start);
  ASSERT_EQ(send(qq, "c2c:U2", "later"), "");
  EXPECT_EQ(peer.messages().back().body.value("msg_id", ""), "m-2");
  ASSERT_EQ(send(qq, "c2c:U3", "elsewhere", "m-2"), "");
  EXPECT_FALSE(peer.messages().back().body.contains("msg_id"));
}

TEST_F(QqSend, AReferenceAnswersForItsWindowOnly) {
  struct Case {
    std::string chat;
    std::int64_t after;
    bool answers;
  };
  // The end of the window is exclusive: 239 s still answers in a group and 240 s does not.
  const std::vector<Case> cases{
      {"group:G1", 239, true},   {"group:G1", 240, false}, {"group:G1", 241, false},
      {"c2c:U1", 3299, true},    {"c2c:U1", 3300, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat + " after " + std::to_string(c.after));
    // The rows repeat chat and message id, so a new app id keeps their references apart.
    const QqBotSettings qq = app("30" + std::to_string(n++));
    elapsed = 0;
    qq_reply_refs(state).remember(qq.app_id, c.chat, "m", start);
    elapsed = c.after;
    // An outdated reference does not stop the reply; it goes out without `msg_id`.
    ASSERT_EQ(send(qq, c.chat, "hi", "m"), "");
    EXPECT_EQ(peer.messages().back().body.contains("msg_id"), c.answers);
  }
}

TEST_F(QqSend, A401IsTriedOnceMoreWithAFreshTokenAndRefusalsReadAsSentences) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> answers;
    std::string error;
    std::size_t posts, tokens;
    bool for_good = false;  // a 4xx other than 408 and 429 stands, a token refused twice does not
  };
  // The peer's last answer has to hold for later posts too: "401 twice" lists one answer for two
  // posts. A 401 costs a second token request, and the other refusals are not retried.
  const std::vector<Case> cases{
      {"401 then taken", {{401, "{}"}, {200, "{}"}}, "", 2, 2},
      {"401 twice", {{401, R"({"code":11244,"message":"token expired"})"}},
       "QQ refused the message (HTTP 401, code 11244): token expired", 2, 2},
      {"refused", {{400, R"({"code":-40054005,"message":"msg limit"})"}}, "QQ refused the message (HTTP 400, code -40054005): msg limit", 1, 1, true},
      {"too many", {{429, "{}"}}, "QQ refused the message (HTTP 429, code 0): request failed", 1, 1},
      {"not JSON", {{502, "<html>"}}, "QQ refused the message (HTTP 502, code 0): request failed", 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.answer_messages(c.answers);
    const std::size_t posts = peer.messages().size(), tokens = peer.token_requests();
    const QqBotSettings qq = app("40" + std::to_string(n++));
    // One character over the limit makes two pieces. In "401 then taken" that gives three posts:
    // the refused one, its retry and the second piece.
    EXPECT_EQ(send(qq, "c2c:U1", std::string(4001, 'x')), c.error);
    EXPECT_EQ(stands, c.for_good);
    EXPECT_EQ(peer.messages().size() - posts, c.posts + (c.error.empty() ? 1 : 0)) << "a failed piece stops the rest";
    EXPECT_EQ(peer.token_requests() - tokens, c.tokens);
  }
}

}  // namespace
}  // namespace qv::channels
