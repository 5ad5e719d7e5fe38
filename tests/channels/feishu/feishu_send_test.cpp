// Texts sent to Feishu chats through the Open API at open.feishu.cn, served from loopback
// over TLS: the tenant token, the body Feishu expects, the pieces and the first failure.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/feishu/feishu.h"
#include "app/core/json.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace feishu;
namespace {

using namespace std::chrono_literals;

// Sends messages through feishu_send and checks what reaches a loopback TLS server that answers
// for open.feishu.cn. serve() sets up that server with scripted replies, send_result() runs the
// coroutine on the fixture's runtime and waits for it, send() reduces the outcome to an error
// text, and messages() reads back the recorded message requests. serve() has to run first, since
// messages() dereferences the server it stores and the sends use its options. The token cache
// lives as long as the fixture, so the sends of one test share it.
ChannelSettings app() { return ChannelSettings{"feishu", OrderedJson{{"appId", "cli_a1"}}, {{"appSecret", "s3"}}}; }

class FeishuSend : public ::testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so the runtime stops while the
  // server, options and token cache still exist.
  ~FeishuSend() override { runtime.shutdown(5s); }
  // The messages answered in turn by `answers` (the last one repeats).
  void serve(std::vector<std::pair<int, std::string>> answers) {
    auto served = test::serve_hosts(ca, {"open.feishu.cn"}, [answers, n = std::make_shared<std::size_t>(0)](
                                                                const test::RawRequest& r) {
      // Token requests return before the counter moves, so the answers line up with the message
      // requests however many tokens are fetched.
      if (r.target == "/open-apis/auth/v3/tenant_access_token/internal")
        return test::RawReply::text(200, R"({"code":0,"tenant_access_token":"t-1","expire":7200})");
      // With two answers, requests one, two and three take indices 0, 1 and 1. The list must not
      // be empty, as size() - 1 would then wrap around.
      const auto& [status, body] = answers[std::min((*n)++, answers.size() - 1)];
      return test::RawReply::text(status, body);
    });
    server = std::move(served.server);
    options = std::move(served.options);
  }
  SendResult send_result(std::string chat, std::string text) {
    // get() belongs to the same full expression, so the temporary settings from app() outlive the
    // coroutine.
    return asio::co_spawn(runtime.executor(), feishu_send(app(), std::move(chat), std::move(text), tokens, options),
                          asio::use_future)
        .get();
  }
  std::string send(std::string chat, std::string text) {
    auto r = send_result(std::move(chat), std::move(text));
    return r ? std::string() : r.error().message;
  }
  std::vector<test::RawRequest> messages() const {
    std::vector<test::RawRequest> out;
    for (auto& r : server->requests())
      if (r.target.starts_with("/open-apis/im/v1/messages")) out.push_back(r);
    return out;
  }

  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  AccessTokenCache tokens;
  AsyncRuntime runtime{1, 1};
};

TEST_F(FeishuSend, ALongTextGoesOutInFourThousandCharacterPieces) {
  serve({{200, R"({"code":0})"}});
  std::string text;
  // Each round adds one three-byte character, 27,000 bytes in all, which a split by bytes would
  // cut into seven pieces instead of three.
  for (int i = 0; i < 9000; ++i) text += "\xe4\xb8\xad";  // counted as characters, not bytes
  EXPECT_EQ(send("oc_chat-1", text), "");
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : sent) {
    EXPECT_EQ(r.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_EQ(r.header("Authorization"), "Bearer t-1");
    const Json body = Json::parse(r.body);
    EXPECT_EQ(r.body.substr(0, 30), R"({"msg_type":"text","content":")");
    EXPECT_EQ(body["receive_id"], "oc_chat-1");
    // The content is JSON inside a JSON string, so it is parsed twice; dividing by 3 turns bytes
    // into characters.
    sizes.push_back(Json::parse(body["content"].get<std::string>())["text"].get<std::string>().size() / 3);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4000, 4000, 1000}));
  EXPECT_EQ(send("oc_chat-1", ""), "");
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(FeishuSend, TheFirstFailureEndsTheSendAndABadChatIdSendsNothing) {
  // The 9,000 letters make three pieces and the second gets the 400. As the last answer repeats, a
  // third request would be answered and counted too.
  serve({{200, R"({"code":0})"}, {400, R"({"code":230002,"msg":"  Bot is not in the chat. "})"}});
  EXPECT_EQ(send("oc_1", std::string(9000, 'a')),
            "Feishu refused the request (HTTP 400, code 230002): Bot is not in the chat.");
  EXPECT_EQ(messages().size(), 2u) << "the third piece is not sent";
  for (std::string bad : {"", "oc 1", "oc/1", "../x"}) {
    SCOPED_TRACE(bad);
    auto refused = send_result(bad, "hi");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Feishu sent an identifier Quonvelli cannot use.");
    EXPECT_TRUE(refused.error().refused_for_good());
  }
  EXPECT_EQ(messages().size(), 2u);
}

// A refusal says whether it stands: a code Feishu names does, except a token it rejects again,
// a frequency limit and its own trouble (5xx); without a code the HTTP status decides.
TEST_F(FeishuSend, ARefusalSaysWhetherItStands) {
  const struct {
    int status;
    std::string body;
    bool for_good;
  } cases[] = {
      {400, R"({"code":230002,"msg":"Bot is not in the chat."})", true},
      {400, R"({"code":230020,"msg":"This operation triggers the frequency limit."})", false},
      {400, R"({"code":99991400,"msg":"request trigger frequency limit"})", false},
      {400, R"({"code":99991663,"msg":"Invalid access token"})", false},
      {429, R"({"code":11232,"msg":"busy"})", false},
      {500, R"({"code":1,"msg":"internal error"})", false},
      {200, R"({"code":230001,"msg":"invalid request parameter"})", true},
      {404, "<html>", true},
      {502, "<html>", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    serve({{tc.status, tc.body}});
    auto refused = send_result("oc_1", "hi");
    ASSERT_FALSE(refused.ok());
    // The HTTP status is reported as it came, even the 200 whose body holds an error code.
    EXPECT_EQ(refused.error().status, tc.status);
    EXPECT_EQ(refused.error().refused_for_good(), tc.for_good);
  }
}

}  // namespace
}  // namespace qv::channels
