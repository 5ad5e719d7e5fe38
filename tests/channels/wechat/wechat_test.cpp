// A WeChat Official Account's callback and its customer-service replies: every answer of the
// callback (signatures, the 3600 s window on a fixed clock, replays, plain and safe mode, the
// message it reads), and the sends against api.weixin.qq.com served from loopback over TLS.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/wxcrypt.h"
#include "app/channels/wechat/wechat.h"
#include "app/core/json.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"
#include "tests/support/wx_seal.h"

namespace qv::channels {
using namespace wechat;
namespace {

using namespace std::chrono_literals;

// The secret shared by both sides: settings() stores it for the reader and every sign() call mixes
// it in, so a signature built with another token would be refused.
constexpr std::string_view kToken = "callback-token";
// Also the receiver sealed into safe-mode messages. The case sealed for wx9999999999999999 is
// signed with the right token and still gets 403, so the reader has to compare this id after
// decrypting.
constexpr std::string_view kAppId = "wx0123456789abcdef";
constexpr std::string_view kAesKey = "jWaGi1cf9iCvKQrPAlJpGcgo8JC8bnEo3jzmA2v6E8H";
// Handed to wechat_read_callback as the current time, which makes the window's edges exact: kNow -
// 3600 is still taken, kNow - 3601 is stale.
constexpr std::int64_t kNow = 1'800'000'000;

// Lower-case hex, always 40 characters: the 02 width keeps leading zeros, so byte 10 becomes "0a".
// The bad signature case sends 40 letters "a", the right length, so it has to fail on its value.
std::string sha1_hex_of(std::string text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Sorting makes the order of the arguments irrelevant, and the parts are joined with no separator.
// For "callback-token", "1800000000" and "n1" the hashed text is "1800000000callback-tokenn1". The
// vector is taken by value because it is sorted in place.
std::string sign(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const auto& p : parts) joined += p;
  return sha1_hex_of(joined);
}

// The Encrypt text WeChat would send for `xml`, sealed for `receiver`.
std::string seal(std::string_view xml, std::string_view receiver) {
  // The decoded key is dereferenced without a check, so kAesKey must stay a key that
  // decode_encoding_aes_key accepts.
  return test::wx_seal(*decode_encoding_aes_key(kAesKey), xml, receiver);
}

// The presence of aes_key is what switches modes: with it a plain POST is answered 403 "Safe mode
// is required", without it an encrypted one is answered 400.
ChannelSettings settings(bool safe) {
  ChannelSettings s{"wechat", OrderedJson{{"app_id", kAppId}}, {{"app_secret", "app-secret"}, {"token", std::string(kToken)}}};
  if (safe) s.secrets["aes_key"] = std::string(kAesKey);
  return s;
}

// Values are pasted in unescaped, so `content` must not contain the sequence that ends a CDATA
// section. CreateTime is fixed, because the message without a MsgId is expected under a key made
// from it.
std::string text_message(std::string_view from, std::string_view content, std::string_view msg_id) {
  std::string xml = fmt::format(
      "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><FromUserName><![CDATA[{}]]></FromUserName>"
      "<CreateTime>1799999990</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[{}]]></Content>",
      from, content);
  // An empty id leaves the whole element out. The reader then builds the key from sender and
  // CreateTime, as in "o-follower:1799999990".
  if (!msg_id.empty()) xml += fmt::format("<MsgId>{}</MsgId>", msg_id);
  return xml + "</xml>";
}

// A callback as WeChat signs it: plain mode signs token, timestamp and nonce.
// "+" must reach the handler as itself, not as a form-encoded space.
std::string http_query_escape(std::string_view text) {
  std::string out;
  // Only "+" is escaped, which is enough for the timestamps passed here; "&" or "%" would go
  // through unchanged and break the query.
  for (char c : text) out += c == '+' ? std::string("%2B") : std::string(1, c);
  return out;
}

// `signature` replaces the computed one only when given, so a request is correctly signed by
// default. `extra_query` is appended as it is and must begin with "&".
IngressRequest callback(std::string method, std::int64_t timestamp, std::string nonce, std::string body,
                        std::string extra_query = "", std::optional<std::string> signature = std::nullopt) {
  const std::string ts = std::to_string(timestamp);
  IngressRequest r;
  r.method = std::move(method);
  r.query = fmt::format("signature={}&timestamp={}&nonce={}{}", signature.value_or(sign({std::string(kToken), ts, nonce})),
                        ts, nonce, extra_query);
  r.body = std::move(body);
  return r;
}

// A safe-mode POST: the body's Encrypt and its msg_signature.
IngressRequest safe_callback(std::int64_t timestamp, std::string nonce, std::string xml, std::string_view receiver) {
  // Sealed once and kept, so that msg_signature covers exactly the text the body carries.
  const std::string encrypted = seal(xml, receiver);
  const std::string ts = std::to_string(timestamp);
  // Computed before `nonce` is moved into callback() below; the signature needs its value.
  const std::string msg_signature = sign({std::string(kToken), ts, nonce, encrypted});
  // The request carries two signatures: callback() adds the plain one, and msg_signature also
  // covers the encrypted text. "AES" is in capitals here and "aes" in other cases, so the reader
  // must accept both.
  return callback("POST", timestamp, std::move(nonce),
                  fmt::format("<xml><ToUserName><![CDATA[gh_1]]></ToUserName><Encrypt><![CDATA[{}]]></Encrypt></xml>", encrypted),
                  "&encrypt_type=AES&msg_signature=" + msg_signature);
}

TEST(WechatCallback, EachCallbackGetsItsAnswerAndOnlyCheckedTextMessagesGoOn) {
  // An empty `key` means no message may come out, even when the status is 200: an event or blank
  // content is acknowledged with "success" but goes no further.
  struct Case {
    std::string name;
    bool safe;
    IngressRequest request;
    int status;
    std::string body;
    std::optional<std::string> key;  // the message read, when one is
  };
  // The spaces around "hello" are deliberate: the text read further down must be "hello", trimmed.
  const std::string hello = text_message("o-follower", " hello ", "6001");
  // Has neither token nor AES key, so no signature can be checked; the reader answers 503 even to
  // a well-formed request.
  ChannelSettings unset{"wechat", OrderedJson{{"app_id", kAppId}}, {{"app_secret", "s"}}};
  // Some rows also fix the order of checks. PUT is signed correctly and still gets 405, and the
  // body without Encrypt comes with msg_signature "x" yet gets 400, so the missing element is
  // noticed before that signature is judged.
  const std::vector<Case> cases{
      {"URL check", false, callback("GET", kNow, "n1", "", "&echostr=echo%2B1"), 200, "echo+1", {}},
      {"URL check without echostr", false, callback("GET", kNow, "n2", ""), 400, "Missing echostr", {}},
      {"bad signature", false, callback("GET", kNow, "n3", "", "&echostr=e", std::string(40, 'a')), 403, "Invalid signature", {}},
      {"plain message", false, callback("POST", kNow, "n4", hello), 200, "success", "6001"},
      {"3600 s old", false, callback("POST", kNow - 3600, "n5", hello), 200, "success", "6001"},
      {"3600 s ahead", false, callback("POST", kNow + 3600, "n6", hello), 200, "success", "6001"},
      {"3601 s old", false, callback("POST", kNow - 3601, "n7", hello), 403, "Stale request", {}},
      {"3601 s ahead", false, callback("POST", kNow + 3601, "n8", hello), 403, "Stale request", {}},
      {"no MsgId", false, callback("POST", kNow, "n9", text_message("o-follower", "hi", "")), 200, "success",
       "o-follower:1799999990"},
      {"an event", false,
       callback("POST", kNow, "n10", "<xml><FromUserName>o-f</FromUserName><MsgType>event</MsgType><Event>subscribe</Event></xml>"),
       200, "success", {}},
      {"empty content", false, callback("POST", kNow, "n11", text_message("o-follower", "  ", "6002")), 200, "success", {}},
      {"PUT", false, callback("PUT", kNow, "n12", hello), 405, "Method not allowed", {}},
      {"plain while a key is set", true, callback("POST", kNow, "n13", hello), 403, "Safe mode is required", {}},
      {"safe mode without a key", false, callback("POST", kNow, "n14", hello, "&encrypt_type=aes"), 400,
       "Safe mode needs the EncodingAESKey in Quonvelli", {}},
      {"safe mode message", true, safe_callback(kNow, "n15", text_message("o-safe", "secret hello", "7001"), kAppId), 200,
       "success", "7001"},
      {"safe mode sealed for another account", true,
       safe_callback(kNow, "n16", text_message("o-safe", "x", "7002"), "wx9999999999999999"), 403, "Invalid signature", {}},
      {"safe mode without Encrypt", true, callback("POST", kNow, "n17", hello, "&encrypt_type=aes&msg_signature=x"), 400,
       "Missing Encrypt", {}},
      {"safe mode, stale", true, safe_callback(kNow - 3601, "n18", text_message("o-safe", "x", "7003"), kAppId), 403,
       "Stale request", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so no answer depends on a nonce taken by an earlier one.
    WechatReplayKeys replay;
    const WechatCallback got = wechat_read_callback(settings(c.safe), c.request, kNow, replay);
    EXPECT_EQ(got.answer.status, c.status);
    EXPECT_EQ(got.answer.body, c.body);
    // Must be an ASSERT: the lines below dereference got.message whenever a key is expected.
    ASSERT_EQ(got.message.has_value(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ(got.message->first, *c.key);
      EXPECT_EQ(got.message->second.chat_key, got.message->second.sender_id);
      EXPECT_FALSE(got.message->second.text.empty());
    }
  }
  // These three reads share one store, so their nonces n4, s1 and n must differ.
  WechatReplayKeys replay;
  const auto plain = wechat_read_callback(settings(false), callback("POST", kNow, "n4", hello), kNow, replay);
  ASSERT_TRUE(plain.message);
  EXPECT_EQ(plain.message->second.sender_id, "o-follower");
  EXPECT_EQ(plain.message->second.text, "hello");
  const auto safe = wechat_read_callback(settings(true), safe_callback(kNow, "s1", text_message("o-safe", "secret hello", "7001"), kAppId),
                                         kNow, replay);
  ASSERT_TRUE(safe.message);
  EXPECT_EQ(safe.message->second.text, "secret hello");
  EXPECT_EQ(wechat_read_callback(unset, callback("POST", kNow, "n", hello), kNow, replay).answer.status, 503);
}

TEST(WechatCallback, ATimestampAndNonceAreTakenOnceAndTheOldestOfTwoThousandIsForgotten) {
  WechatReplayKeys replay;
  const std::string hello = text_message("o-follower", "hello", "6001");
  EXPECT_EQ(wechat_read_callback(settings(false), callback("GET", kNow, "r1", "", "&echostr=e"), kNow, replay).answer.body, "e");
  const auto again = wechat_read_callback(settings(false), callback("GET", kNow, "r1", "", "&echostr=e"), kNow, replay);
  EXPECT_EQ(again.answer.status, 403);
  EXPECT_EQ(again.answer.body, "Replayed request");
  EXPECT_TRUE(wechat_read_callback(settings(false), callback("POST", kNow, "r2", hello), kNow, replay).message);
  const auto replayed = wechat_read_callback(settings(false), callback("POST", kNow, "r2", hello), kNow, replay);
  EXPECT_EQ(replayed.answer.body, "Replayed request");
  EXPECT_FALSE(replayed.message);
  // Timestamps as sent, signed as sent: only an unsigned decimal within the hour counts.
  for (const auto& [stamp, fresh] : std::vector<std::pair<std::string, bool>>{{"+" + std::to_string(kNow), true},
                                                                          {"9999999999999999999", false},
                                                                          {"99999999999999999999", false},
                                                                          {"-" + std::to_string(kNow), false},
                                                                          {"", false},
                                                                          {"18e8", false}}) {
    SCOPED_TRACE(stamp);
    // Built by hand because callback() takes an integer, which cannot express "+1800000000", an
    // empty stamp or "18e8".
    IngressRequest r;
    r.method = "POST";
    // The length alone would give the "+" and "-" stamps the same nonce, both being 11 characters;
    // the suffix makes them t11p and t11m.
    const std::string nonce = "t" + std::to_string(stamp.size()) + (stamp.starts_with('-') ? "m" : "p");
    // Signed over the raw stamp but sent escaped, so the reader has to decode the query before it
    // checks the signature.
    r.query = fmt::format("signature={}&timestamp={}&nonce={}", sign({std::string(kToken), stamp, nonce}),
                          http_query_escape(stamp), nonce);
    r.body = hello;
    const auto got = wechat_read_callback(settings(false), r, kNow, replay);
    // The leading "+" is accepted. Nineteen nines fit an unsigned 64-bit integer but not a signed
    // one, and twenty fit neither; both must come out stale instead of wrapping into the window.
    EXPECT_EQ(got.answer.body, fresh ? "success" : "Stale request");
  }
  // r1 and r2 are already held, so 1999 more bring the total past 2000 and push r1, the oldest,
  // out.
  for (int i = 0; i < 1999; ++i) ASSERT_TRUE(replay.check("t", std::to_string(i)));
  // check() returns false for a pair still held, and 1998 is the last one the loop added.
  EXPECT_FALSE(replay.check("t", "1998"));
  EXPECT_TRUE(replay.check(std::to_string(kNow), "r1")) << "pushed out by the 2001st";
}

class WechatSend : public ::testing::Test {
 protected:
  // Runs before any member is destroyed, so the runtime stops while the token cache, options and
  // server still exist.
  ~WechatSend() override { runtime.shutdown(5s); }
  // Replaces the previous server, so its request list starts empty and the counts below cover only
  // what came after this call. The token cache is not touched.
  void serve(test::RawHandler handler) {
    auto served = test::serve_hosts(ca, {"api.weixin.qq.com"}, std::move(handler));
    server = std::move(served.server);
    options = std::move(served.options);
  }
  // The failure's sentence, "" when it was sent; `stands` says whether it refused for good.
  std::string send(std::string text) {
    // Blocks the test thread until the coroutine has finished on the runtime, so the server's
    // requests can be counted right after send() returns.
    auto r = asio::co_spawn(runtime.executor(), wechat_send(settings(false), "o-follower", std::move(text), tokens, options),
                            asio::use_future)
                 .get();
    stands = !r && r.error().refused_for_good();
    return r ? std::string() : r.error().message;
  }
  bool stands = false;
  std::vector<test::RawRequest> sends() const {
    std::vector<test::RawRequest> out;
    for (auto& r : server->requests())
      if (r.target.starts_with("/cgi-bin/message/custom/send")) out.push_back(r);
    return out;
  }
  std::size_t token_fetches() const {
    // Kept in a variable so that begin and end belong to the same container.
    const auto all = server->requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& r) { return r.target == "/cgi-bin/stable_token"; }));
  }

  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  // Outlives each send() and serve(), which lets one token serve several pieces and means a test
  // wanting a new fetch must call forget().
  AccessTokenCache tokens;
  AsyncRuntime runtime{1, 1};
};

test::RawReply json(std::string body) {
  return test::RawReply::text(200, std::move(body), {{"Content-Type", "application/json"}});
}

TEST_F(WechatSend, ALongReplyGoesOutInPiecesWithTheTokenEncodedInTheAddress) {
  serve([](const test::RawRequest& r) {
    // The token holds "/", "+" and a space, each of which must be percent-encoded: "T/k+1 x"
    // becomes "T%2Fk%2B1%20x".
    if (r.target == "/cgi-bin/stable_token") return json(R"({"access_token":"T/k+1 x","expires_in":7200})");
    return json(R"({"errcode":0,"errmsg":"ok"})");
  });
  EXPECT_EQ(send(std::string(5000, 'a')), "");
  const auto sent = sends();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : sent) {
    EXPECT_EQ(r.target, "/cgi-bin/message/custom/send?access_token=T%2Fk%2B1%20x");
    const Json body = Json::parse(r.body);
    // Compared as raw text, since the parsed object would not show the order in which the fields
    // were sent.
    EXPECT_EQ(r.body.substr(0, r.body.find("\"text\":{")), R"({"touser":"o-follower","msgtype":"text",)");
    sizes.push_back(body["text"]["content"].get<std::string>().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 1000}));
  EXPECT_EQ(token_fetches(), 1u) << "one token serves every piece";
  EXPECT_EQ(Json::parse(server->requests().front().body).dump(),
            R"({"appid":"wx0123456789abcdef","force_refresh":false,"grant_type":"client_credential","secret":"app-secret"})");
  // Success with no request: the count stays at the three pieces of the first reply.
  EXPECT_EQ(send(""), "");
  EXPECT_EQ(sends().size(), 3u) << "an empty text sends nothing";
}

TEST_F(WechatSend, AnExpiredTokenIsFetchedAgainOnceAndRefusalsReadAsSentences) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // of the sends, in order
    std::string error;
    std::size_t fetches, sent;
    bool for_good = false;  // a refusal of this message stands; a busy WeChat or a refused token does not
  };
  // With 42001 twice, the path is fetch, send, refused, fetch, send, refused, then the error: two
  // of each and no third try. Other codes end after one send.
  const std::vector<Case> cases{
      {"42001 then ok", {R"({"errcode":42001})", R"({"errcode":0})"}, "", 2, 2},
      {"42001 twice", {R"({"errcode":42001})", R"({"errcode":42001})"}, "WeChat refused the reply (errcode 42001).", 2, 2},
      {"40014 then ok", {R"({"errcode":40014})", R"({"errcode":0})"}, "", 2, 2},
      {"48 hours passed", {R"({"errcode":45015,"errmsg":"response out of time limit"})"},
       "WeChat only accepts replies within 48 hours of the user's last message.", 1, 1, true},
      {"an unknown follower", {R"({"errcode":40003})"}, "WeChat refused the reply (errcode 40003).", 1, 1, true},
      {"busy", {R"({"errcode":-1,"errmsg":"system error"})"}, "WeChat refused the reply (errcode -1).", 1, 1},
      {"an IP address off the whitelist", {R"({"errcode":40164})"},
       "WeChat refused this computer's IP address. Add it to the IP whitelist under Basic configuration.", 1, 1},
      {"not JSON", {"<html>"}, "WeChat returned invalid JSON.", 1, 1},
      {"no errcode", {R"({"errmsg":"ok"})"}, "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache survives from the case before; without this, its token would be reused and the
    // fetch counts would come out one short.
    tokens.forget("wechat");
    auto answered = std::make_shared<std::size_t>(0);
    serve([&c, answered](const test::RawRequest& r) {
      if (r.target == "/cgi-bin/stable_token") return json(R"({"access_token":"secret-token-value"})");
      // The last answer repeats when sends outnumber the answers. A surplus send therefore shows
      // up as a wrong count below, not as a read past the end of the vector.
      const std::size_t i = std::min((*answered)++, c.answers.size() - 1);
      return json(c.answers[i]);
    });
    const std::string error = send("hi");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stands, c.for_good);
    EXPECT_EQ(error.find("secret-token-value"), std::string::npos) << "a token never shows in an error";
    EXPECT_EQ(token_fetches(), c.fetches);
    EXPECT_EQ(sends().size(), c.sent);
  }
  // With the server gone the failure comes from the connection, not from an answer of WeChat, so
  // it must not count as a refusal for good.
  server.reset();
  options = test::options_for_hosts(ca, {"api.weixin.qq.com"}, 1);
  EXPECT_EQ(send("hi"), "Could not reach WeChat.");
  EXPECT_FALSE(stands);
}

}  // namespace
}  // namespace qv::channels
