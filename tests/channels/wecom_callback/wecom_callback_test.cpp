// A WeCom self-built app's callback against WeCom's published URL-check sample and messages
// sealed here with OpenSSL for the sample's corp, on a fixed clock (the sample is from 2014
// and the 3600 s rule would refuse it today), and its replies through the message-send API
// at qyapi.weixin.qq.com served from loopback over TLS.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/wecom_callback/wecom_callback.h"
#include "app/core/json.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"
#include "tests/support/wx_seal.h"

namespace qv::channels {
using namespace wecom_callback;
namespace {

using namespace std::chrono_literals;

// The echostr holds a literal + and a trailing ==, and the URL-check cases send it both as written
// and with + turned to a space.
constexpr std::string_view kEchoQuery =
    "msg_signature=5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3&timestamp=1409659589&nonce=263014780&echostr="
    "P9nAzCzyDtyTWESHep1vC5X9xho/qYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp+4RPcs8TgAE7OaBO+FZXvnaqQ==";
// The clock the cases run on. The same number is written out as text in sealed_message and in
// kHello, so a change here has to be made there too, or the signed time and the clock drift apart.
constexpr std::int64_t kMessageTime = 1409659813;

// Lower-case hex with two digits a byte, zero-padded: 0x0a gives "0a", and the 20-byte digest
// always gives 40 characters.
std::string sha1_hex_of(std::string text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// The sample's key (its decoding is checked against the published sample).
std::string sample_key() { return decode_encoding_aes_key("jWaGi1cf9iCvKQrPAlJpGcgo8JC8bnEo3jzmA2v6E8H").value(); }

// A message as WeCom seals it for `corp`, and the query that signs it at the sample's time.
struct Sealed {
  // The signature in the query covers the encrypted text in the body, so the two belong together;
  // the cases mix them only to provoke a refusal.
  std::string query, body;
};
// The corp is sealed inside the encrypted text and is not a signed part of its own, so a message
// for another corp still carries a matching signature and has to be refused for its corp.
Sealed sealed_message(std::string_view xml, std::string_view corp = "wx5823bf96d3bd56c7", std::string nonce = "1372623149") {
  const std::string encrypt = test::wx_seal(sample_key(), xml, corp);
  // The token here must equal the one in app(), or no sealed message would verify.
  std::vector<std::string> parts{"QDG6eK", "1409659813", nonce, encrypt};
  // The parts are joined in byte order, not in the order of the query: "1372623149" comes before
  // "1409659813", which comes before "QDG6eK", and the encrypted text falls wherever its
  // characters put it.
  std::sort(parts.begin(), parts.end());
  const std::string signature = sha1_hex_of(parts[0] + parts[1] + parts[2] + parts[3]);
  // The outer AgentID is 218 for every message. The "no AgentID" case still goes on for app 219,
  // so it is the sealed AgentID that decides.
  return {fmt::format("msg_signature={}&timestamp=1409659813&nonce={}", signature, nonce),
          fmt::format("<xml><ToUserName><![CDATA[{}]]></ToUserName><Encrypt><![CDATA[{}]]></Encrypt>"
                      "<AgentID><![CDATA[218]]></AgentID></xml>",
                      corp, encrypt)};
}

constexpr std::string_view kHello =
    "<xml><ToUserName><![CDATA[wx5823bf96d3bd56c7]]></ToUserName><FromUserName><![CDATA[mycreate]]></FromUserName>"
    "<CreateTime>1409659813</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[hello]]></Content>"
    "<MsgId>4561255354251345929</MsgId><AgentID>218</AgentID></xml>";

// Token and key match what sealed_message signs and seals with, so a case differs from a good one
// only by the corp or agent it passes in.
ChannelSettings app(std::string corp_id = "wx5823bf96d3bd56c7", std::uint64_t agent_id = 218) {
  return ChannelSettings{"wecom-callback", OrderedJson{{"corp_id", corp_id}, {"agent_id", agent_id}},
                         {{"secret", "app-secret"},
                          {"token", "QDG6eK"},
                          {"aes_key", "jWaGi1cf9iCvKQrPAlJpGcgo8JC8bnEo3jzmA2v6E8H"}}};
}

IngressRequest request(std::string method, std::string_view query, std::string body = "") {
  IngressRequest r;
  r.method = std::move(method);
  r.query = std::string(query);
  r.body = std::move(body);
  return r;
}

// Status and message are checked separately because a 200 does not mean a message goes on: an
// event or another app's message is acknowledged and dropped.
TEST(WecomCallback, EachCallbackIsAnsweredOnAFixedClockAndOnlyMessagesForTheAppGoOn) {
  struct Case {
    std::string name;
    ChannelSettings settings;
    IngressRequest request;
    std::int64_t now;
    int status;
    bool message;
  };
  // Form decoding turns + into a space; the check must still pass when the query arrives that way.
  std::string spaced(kEchoQuery);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  const Sealed hello = sealed_message(kHello);
  // The AgentID is cut out before sealing, so the signature fits the shortened text and only the
  // missing element is tested.
  std::string no_agent_xml(kHello);
  no_agent_xml.erase(no_agent_xml.find("<AgentID>"), std::string("<AgentID>218</AgentID>").size());
  const Sealed no_agent = sealed_message(no_agent_xml);
  const Sealed other_corp = sealed_message(kHello, "wx5823bf96d3bd56c8");
  const Sealed event = sealed_message(
      "<xml><FromUserName>mycreate</FromUserName><MsgType>event</MsgType><Event>enter_agent</Event><AgentID>218</AgentID></xml>");
  // Replaces everything after "nonce=", which works because the nonce is the last parameter. The
  // signature still belongs to the old nonce, hence the 403.
  std::string other_nonce = hello.query;
  other_nonce.replace(other_nonce.find("nonce=") + 6, std::string::npos, "1");
  // The time limit includes its edge and holds both ways: 1409659813 + 3600 passes, while one
  // second more, or 3601 s before, is stale.
  const std::vector<Case> cases{
      {"URL check", app(), request("GET", kEchoQuery), kMessageTime, 200, false},
      {"URL check with its + as spaces", app(), request("GET", spaced), kMessageTime, 200, false},
      {"URL check years later (no clock for a GET)", app(), request("GET", kEchoQuery), kMessageTime + 400'000'000, 200, false},
      {"URL check for another corp", app("wx5823bf96d3bd56c8"), request("GET", kEchoQuery), kMessageTime, 403, false},
      {"message", app(), request("POST", hello.query, hello.body), kMessageTime, 200, true},
      {"3600 s later", app(), request("POST", hello.query, hello.body), kMessageTime + 3600, 200, true},
      {"3601 s later", app(), request("POST", hello.query, hello.body), kMessageTime + 3601, 403, false},
      {"3601 s earlier", app(), request("POST", hello.query, hello.body), kMessageTime - 3601, 403, false},
      {"another app's AgentID", app("wx5823bf96d3bd56c7", 219), request("POST", hello.query, hello.body), kMessageTime, 200,
       false},
      {"no AgentID", app("wx5823bf96d3bd56c7", 219), request("POST", no_agent.query, no_agent.body), kMessageTime, 200, true},
      {"an event", app(), request("POST", event.query, event.body), kMessageTime, 200, false},
      {"sealed for another corp", app(), request("POST", other_corp.query, other_corp.body), kMessageTime, 403, false},
      {"another nonce", app(), request("POST", other_nonce, hello.body), kMessageTime, 403, false},
      {"no Encrypt", app(), request("POST", hello.query, "<xml><A>1</A></xml>"), kMessageTime, 400, false},
      {"DELETE", app(), request("DELETE", hello.query), kMessageTime, 405, false},
      {"no token", ChannelSettings{"wecom-callback", app().config, {{"secret", "s"}}}, request("GET", kEchoQuery),
       kMessageTime, 503, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WecomCallback got = wecom_read_callback(c.settings, c.request, c.now);
    EXPECT_EQ(got.answer.status, c.status) << got.answer.body;
    EXPECT_EQ(got.message.has_value(), c.message);
    // The stale cases are recognised by "3601" in their name, so renaming one makes it expect the
    // signature sentence instead.
    if (c.status == 403 && c.request.method == "POST" && c.name.find("3601") != std::string::npos) {
      EXPECT_EQ(got.answer.body, "Stale request");
    } else if (c.status == 403) {
      EXPECT_EQ(got.answer.body, "signature verification failed");
    }
  }
  const auto echo = wecom_read_callback(app(), request("GET", kEchoQuery), kMessageTime);
  EXPECT_FALSE(echo.answer.body.empty());
  EXPECT_EQ(echo.answer.body.find('<'), std::string::npos);
  const auto message = wecom_read_callback(app(), request("POST", hello.query, hello.body), kMessageTime);
  // Stops the test here, since the lines below read through the optional.
  ASSERT_TRUE(message.message);
  EXPECT_EQ(message.message->first, "4561255354251345929");
  EXPECT_EQ(message.message->second.chat_key, "mycreate");
  EXPECT_EQ(message.message->second.sender_id, "mycreate");
  EXPECT_EQ(message.message->second.text, "hello");
}

// serve() must come before send(), which uses the options it sets. The token cache outlives each
// serve(), so a test has to clear it itself when it counts token requests.
class WecomSend : public ::testing::Test {
 protected:
  ~WecomSend() override { runtime.shutdown(5s); }
  void serve(std::vector<std::string> answers) {
    // The counter is held by shared pointer so that copies of the handler advance the same one.
    auto served = test::serve_hosts(ca, {"qyapi.weixin.qq.com"}, [answers, n = std::make_shared<std::size_t>(0)](
                                                                     const test::RawRequest& r) {
      // Token requests use up no scripted answer, so answers line up with sends alone.
      if (r.target.starts_with("/cgi-bin/gettoken"))
        return test::RawReply::text(200, R"({"errcode":0,"access_token":"wecom-token-value","expires_in":7200})");
      // The last answer repeats: two answers serve sends as 0, 1, 1, and a single 40014 is given
      // to the first try and the retry alike. The list must not be empty, or size() - 1 wraps
      // around.
      return test::RawReply::text(200, answers[std::min((*n)++, answers.size() - 1)]);
    });
    // Replacing the server drops the requests it recorded, so counts start from zero for each
    // case.
    server = std::move(served.server);
    options = std::move(served.options);
  }
  // The failure's sentence, "" when it was sent; `stands` says whether it refused for good.
  std::string send(std::string text) {
    // Blocks the test's thread until the coroutine has finished on the runtime.
    auto r = asio::co_spawn(runtime.executor(), wecom_callback_send(app(), "zhangsan", std::move(text), tokens, options),
                            asio::use_future)
                 .get();
    stands = !r && r.error().refused_for_good();
    return r ? std::string() : r.error().message;
  }
  bool stands = false;
  std::size_t count(std::string_view prefix) const {
    const auto all = server->requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [prefix](const auto& r) { return r.target.starts_with(prefix); }));
  }

  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  AccessTokenCache tokens;
  // Declared last, so it is destroyed first, before the cache, options and server that its
  // coroutines use.
  AsyncRuntime runtime{1, 1};
};

TEST_F(WecomSend, RepliesGoOutAsAppTextsAndRefusalsReadAsSentences) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string error;
    std::size_t tokens, sends;
    bool for_good = false;  // a refusal of this message stands; a busy WeCom or a refused token does not
  };
  // Two tokens and two sends mean the refused token was fetched afresh and the reply sent once
  // more; a second 40014 ends it with an error rather than a third try.
  const std::vector<Case> cases{
      {"delivered", {R"({"errcode":0,"errmsg":"ok"})"}, "", 1, 1},
      {"42001 then delivered", {R"({"errcode":42001})", R"({"errcode":0})"}, "", 2, 2},
      {"40014 twice", {R"({"errcode":40014})"}, "WeCom refused the reply (errcode 40014).", 2, 2},
      {"member outside the visible range", {R"({"errcode":0,"invaliduser":"zhangsan"})"},
       "This member is outside the app's visible range. Add them under the app's Visible to settings.", 1, 1, true},
      {"an unknown member", {R"({"errcode":81013})"}, "WeCom refused the reply (errcode 81013).", 1, 1, true},
      {"busy", {R"({"errcode":-1})"}, "WeCom refused the reply (errcode -1).", 1, 1},
      {"an Agent ID WeCom refuses", {R"({"errcode":301024})"}, "WeCom refused the Agent ID. Check it on the app's page.", 1, 1},
      {"blank invaliduser", {R"({"errcode":0,"invaliduser":" "})"}, "", 1, 1},
      {"not an object", {R"([1])"}, "", 1, 1},
      {"not JSON", {"<html>"}, "WeCom returned invalid JSON.", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A token left by the case before would be used again, and the gettoken count would be 0
    // instead of 1.
    tokens.forget("wecom");
    serve(c.answers);
    const std::string error = send("hello");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stands, c.for_good);
    EXPECT_EQ(error.find("wecom-token-value"), std::string::npos);
    EXPECT_EQ(error.find("app-secret"), std::string::npos);
    EXPECT_EQ(count("/cgi-bin/gettoken"), c.tokens);
    EXPECT_EQ(count("/cgi-bin/message/send?access_token=wecom-token-value"), c.sends);
  }
  serve({R"({"errcode":0})"});
  ASSERT_EQ(send("hello"), "");
  const auto all = server->requests();
  // The whole body is compared as text, so key order matters, as does agentid being a number; the
  // send is the last request because the token is fetched before it.
  EXPECT_EQ(all.back().body,
            R"({"touser":"zhangsan","msgtype":"text","agentid":218,"text":{"content":"hello"},"safe":0})");
}

}  // namespace
}  // namespace qv::channels
