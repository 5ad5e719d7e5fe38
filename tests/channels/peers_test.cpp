// The scripted platform peers over their real wires, and a signed webhook reaching an
// in-test adapter through the inbound server, which refuses a tampered signature.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "app/async/runtime.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using test_support::ChannelFixture;
using test_support::kConn;

// The helper is held to a known answer first, because the signed webhook test below compares
// incoming headers with what this same class computes and could not notice a mistake made on both
// sides.
TEST(ChannelPeers, TheWebhookCallerSignsLikeThePlatforms) {
  // RFC 4231, test case 2.
  test::WebhookCaller plain({.signature_header = "X-Signature"}, "Jefe");
  EXPECT_EQ(plain.signature("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Key and message stay the same and only the encoding changes, so this is the same 32-byte
  // digest: 64 characters in hex, 44 in base64.
  test::WebhookCaller b64({.signature_header = "X-Signature", .encoding = test::WebhookCaller::Encoding::base64},
                          "Jefe");
  EXPECT_EQ(b64.signature("what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // A timestamped scheme signs "{prefix}{timestamp}:{body}".
  test::WebhookCaller slack({.signature_header = "X-Slack-Signature", .signature_prefix = "v0=",
                             .timestamp_header = "X-Slack-Request-Timestamp", .signed_prefix = "v0:"},
                            "Jefe");
  // This caller has no timestamp scheme, so the whole signed string is passed as the body.
  // Equality shows that body "body" with timestamp "12" is signed as "v0:12:body".
  test::WebhookCaller same({.signature_header = "X", .signature_prefix = "v0="}, "Jefe");
  EXPECT_EQ(slack.signature("body", "12"), same.signature("v0:12:body"));
}

TEST(ChannelPeers, TheLineAndGatewayPeersPlayTheirScripts) {
  // The first argument maps the start of a received line to the lines sent back, and the second is
  // sent without waiting for input, which is why the NOTICE is expected before the 001.
  test::LinePeer irc({{"NICK ", {":server 001 quon :Welcome"}}}, {":server NOTICE * :hello"});
  asio::io_context io;
  tcp::socket line(io);
  line.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(irc.port())});
  // Both lines go out in one write, so the peer has to split them itself; it records them without
  // their line endings.
  asio::write(line, asio::buffer(std::string("NICK quon\r\nUSER q 0 * :Q\r\n")));
  // The buffer lives outside the loop because read_until may take in more than one line. A fresh
  // buffer per round could drop the second line with the leftovers.
  asio::streambuf buf;
  std::string got;
  for (int i = 0; i < 2; ++i) {
    asio::read_until(line, buf, "\r\n");
    std::istream in(&buf);
    std::string l;
    // getline removes the line feed but keeps the carriage return, hence the \r after each line in
    // the expected text.
    std::getline(in, l);
    got += l;
  }
  EXPECT_EQ(got, ":server NOTICE * :hello\r:server 001 quon :Welcome\r");
  // USER has no scripted answer, so having read both replies does not prove that the peer has
  // taken it in yet. Wait before comparing.
  ASSERT_TRUE(irc.wait_for_lines(2));
  EXPECT_EQ(irc.lines(), (std::vector<std::string>{"NICK quon", "USER q 0 * :Q"}));

  test::GatewayPeer gateway({R"({"op":10})"}, [](const std::string& frame) {
    return frame.find("\"op\":2") != std::string::npos ? std::vector<std::string>{R"({"t":"READY"})"}
                                                        : std::vector<std::string>{};
  });
  beast::websocket::stream<tcp::socket> ws(io);
  const std::string url = gateway.url("/gw");
  // The text after the last colon is the port followed by the path; stoi stops at the slash, so
  // "8080/gw" would give 8080.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
  ws.handshake("127.0.0.1", "/gw");
  beast::flat_buffer frame;
  ws.read(frame);
  EXPECT_EQ(beast::buffers_to_string(frame.data()), R"({"op":10})");
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"op":2,"d":{}})")));
  // A websocket read appends to the buffer. Without the clear, the second comparison would see
  // both frames joined.
  frame.clear();
  ws.read(frame);
  EXPECT_EQ(beast::buffers_to_string(frame.data()), R"({"t":"READY"})");
  EXPECT_EQ(gateway.received(), std::vector<std::string>{R"({"op":2,"d":{}})"});
}

// A webhook platform's call through the inbound server to an adapter that checks the
// signature, runs the message through the gate and answers inside the request; its bot
// API gets the follow-up send.
class SignedWebhook : public ChannelFixture {};

TEST_F(SignedWebhook, ASignedCallIsAnsweredAndATamperedOneRefused) {
  // Port 0 lets the system pick a free port, so the real number has to be read back from
  // listening() once the route is registered.
  state.ingress.set_port_override(0);
  auto c = connection("webhook");
  const std::string signing_secret = "shh";
  test::WebhookCaller caller({.signature_header = "X-Hub-Signature-256", .signature_prefix = "sha256="},
                             signing_secret);
  auto queue = state.ingress.register_route(kConn, false);
  ASSERT_TRUE(queue.ok()) << queue.error().message;
  // The coroutine works through the lambda's reference captures, so the lambda and the locals
  // above must outlive it. That is why the test ends by removing the route and waiting until no
  // task is running.
  auto adapter = [&]() -> Task<void> {
    while (auto request = co_await (*queue)->next()) {
      std::string given;
      // The name is compared in lower case although the caller was configured with
      // "X-Hub-Signature-256".
      for (const auto& [n, v] : request->headers)
        if (n == "x-hub-signature-256") given = v;
      // The check covers the body as received and comes before the turn. A mismatch answers 401
      // and goes on to the next request, so a refused call never reaches the companion.
      if (given != caller.signature(request->body)) {
        request->reply->answer(text_response(401, "bad signature"));
        continue;
      }
      auto out = co_await run_request_turn(state, c, "caller", request->body, SenderRole::owner);
      request->reply->answer(text_response(200, out && *out ? (*out)->text : std::string("none")));
    }
  };
  runtime.spawn(adapter(), "signed adapter");
  const int port = state.ingress.listening()->first;
  const std::string path =
      fmt::format("/hooks/{}/{}", kConn, *read_channel_secret(state.credentials(), kConn, "_ingress"));
  auto good = caller.post(port, path, R"({"text":"hi"})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "Hello from Quon.");
  // The body is the same as in the accepted call; the last argument asks for a tampered signature,
  // so that is what the 401 has to come from.
  auto bad = caller.post(port, path, R"({"text":"hi"})", "1700000000", true);
  EXPECT_EQ(bad.status, 401);
  // Two calls were posted but only one turn ran, which shows the refusal came before the turn and
  // not after it.
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, R"({"text":"hi"})");
  state.ingress.remove_route(kConn);
  EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }));
}

TEST(ChannelPeers, TheBotApiAnswersEachMethodInTurn) {
  test::BotApiPeer bot;
  // Only one answer is scripted. The first call uses it up and the second falls back to the peer's
  // default success reply.
  bot.script("sendMessage", {test::RawReply::text(429, R"({"ok":false,"description":"Too Many Requests"})")});
  test::WebhookCaller client({.signature_header = "X-Unused"}, "k");
  const int port = std::stoi(bot.url("").substr(bot.url("").rfind(':') + 1));
  EXPECT_EQ(client.post(port, "/botT/sendMessage", R"({"chat_id":1,"text":"a"})").status, 429);
  auto second = client.post(port, "/botT/sendMessage", R"({"chat_id":1,"text":"b"})");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"ok":true,"result":{}})");
  ASSERT_TRUE(bot.wait_for_calls(2));
  auto calls = bot.calls();
  // The size is asserted before calls[1] is read, so a missing call ends the test instead of
  // indexing past the end.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "sendMessage");
  EXPECT_EQ(calls[1].body, R"({"chat_id":1,"text":"b"})");
}

}  // namespace
}  // namespace qv::channels
