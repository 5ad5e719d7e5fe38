// Every sender that cuts a long reply into pieces, against a stand-in of its platform that
// takes each piece but fails the second one once for a passing reason: the failure says how
// many bytes of the reply went, so the retry of what follows them gets each piece to the
// chat once. A sender that trims white space is given a reply that starts and ends with some.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/channels/bluebubbles/bluebubbles.h"
#include "app/channels/clickclack/messages.h"
#include "app/channels/discord/discord.h"
#include "app/channels/matrix/matrix.h"
#include "app/channels/mattermost/mattermost.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/nextcloud/nextcloud.h"
#include "app/channels/ntfy/ntfy.h"
#include "app/channels/photon/photon.h"
#include "app/channels/signal/signal.h"
#include "app/channels/slack/slack.h"
#include "app/channels/twilio/client.h"
#include "app/channels/wechat/wechat.h"
#include "app/channels/wecom_callback/wecom_callback.h"
#include "app/channels/weixin/weixin.h"
#include "app/channels/whatsapp/waha.h"
#include "app/channels/whatsapp_cloud/cloud_api.h"
#include "app/core/json.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;
using test::RawReply;
using test::RawRequest;

using PieceSend = std::function<Task<SendResult>(std::string base, http::HttpClientOptions options, std::string text)>;

// One row of the table below: how to call a sender, how to recognise and read its pieces on the
// wire, and what the platform answers. StandIn keeps a reference to its row, so the row must
// outlive it.
struct Platform {
  const char* name;
  std::size_t chars;  // of one piece (bytes for the WeChat family)
  // Set for a sender that drops white space at the ends of a reply. The bytes it reports must
  // still count what it dropped at the start.
  bool trims;
  std::vector<std::string> hosts;  // served over TLS at these names; none: plain loopback HTTP
  // Requests this turns down, such as those for a token, are not counted as pieces and go to
  // other_call.
  std::function<bool(const RawRequest&)> carries_piece;
  // Gives "?" for a request it cannot read. The pieces sent hold letters only, so that never
  // passes for one.
  std::function<std::string(const RawRequest&)> piece_of;
  RawReply took;
  // What counts as passing differs: many rows use status 503, Slack, WeChat and WeCom a status 200
  // with an error in the body, and Twilio a dropped connection.
  RawReply busy;  // the passing failure of the second piece
  PieceSend send;
};

// The content type is set so that a sender which looks at it takes the body for JSON.
RawReply json_reply(int status, std::string body) {
  return RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

// Builds a reader that follows the path one key at a time: params, then message, reads the text
// out of a JSON-RPC call.
std::function<std::string(const RawRequest&)> member(std::vector<std::string> path) {
  return [path](const RawRequest& r) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object, so it ends as "?" and not as a throw inside the server's handler.
    Json value = Json::parse(r.body, nullptr, false);
    // A missing key turns the value into null, and null stays null for the rest of the path.
    for (const auto& key : path) value = value.is_object() && value.contains(key) ? value[key] : Json();
    return value.is_string() ? value.get<std::string>() : std::string("?");
  };
}

std::function<bool(const RawRequest&)> posts_to(std::string path) {
  // Anything but GET is accepted, because Matrix sends a message with PUT. The path is matched as
  // a prefix, since ids or a query may follow it.
  return [path](const RawRequest& r) { return r.method != "GET" && r.target.starts_with(path); };
}

// The piece in a form-encoded field: it holds letters only.
std::function<std::string(const RawRequest&)> form_field(std::string name) {
  // The equals sign becomes part of the name searched for, so the value starts right behind the
  // match.
  return [name = name + "="](const RawRequest& r) {
    const auto at = r.body.find(name);
    if (at == std::string::npos) return std::string("?");
    // In "Body=aaa&To=x" the ampersand is at 8, and 8 - 0 - 5 leaves the three letters. For the
    // last field find() gives npos; the length is then huge and substr stops at the end of the
    // body. Nothing is percent-decoded.
    return r.body.substr(at + name.size(), r.body.find('&', at) - at - name.size());
  };
}

// A Weixin message's text, in its first item.
std::string weixin_text(const RawRequest& r) {
  // As in member(), a malformed body gives a discarded value and not an exception.
  const Json body = Json::parse(r.body, nullptr, false);
  const Json::json_pointer text("/msg/item_list/0/text_item/text");
  // The pointer contains an array index, which member() cannot follow. Existence and type are
  // checked before at(), which throws on a missing path.
  return body.is_object() && body.contains(text) && body.at(text).is_string() ? body.at(text).get<std::string>() : "?";
}

// Tokens and other calls that carry no piece.
RawReply other_call(const RawRequest& r) {
  // WeChat and WeCom fetch an access token before they send. The lifetime of 7200 s is long enough
  // for the retry to find it still valid.
  if (r.target == "/cgi-bin/stable_token") return json_reply(200, R"({"access_token":"wx-token","expires_in":7200})");
  if (r.target.starts_with("/cgi-bin/gettoken"))
    return json_reply(200, R"({"errcode":0,"access_token":"wecom-token","expires_in":7200})");
  // A request no row expects gets a 404 and not a made-up success, so a sender that calls the
  // wrong path fails its test.
  return json_reply(404, "{}");
}

// Plays one platform for both the first send and the retry. The count of pieces runs on across the
// two, which is what makes the failure happen once.
class StandIn {
 public:
  StandIn(const Platform& platform, const test::TestCa& ca) : platform_(platform) {
    // The handler holds this pointer, so the object has to stay where it was built.
    test::RawHandler handler = [this](const RawRequest& r) { return answer(r); };
    // Without hosts the sender takes a base URL, and plain HTTP on loopback will do. A sender
    // whose host is fixed has to be led here by name instead, over TLS with a certificate from the
    // test's own authority.
    if (platform.hosts.empty()) {
      server_ = std::make_unique<test::RawHttpServer>(std::move(handler));
      base_ = server_->url("");
    } else {
      auto served = test::serve_hosts(ca, platform.hosts, std::move(handler));
      server_ = std::move(served.server);
      options_ = std::move(served.options);
    }
  }
  const std::string& base() const { return base_; }
  const http::HttpClientOptions& options() const { return options_; }
  // Returns a copy made under the lock, since the server's handler adds to the list from outside
  // the test's thread.
  std::vector<std::string> taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  RawReply answer(const RawRequest& r) {
    // Decided before the lock and the count, so a token request between two pieces does not shift
    // which piece fails.
    if (!platform_.carries_piece(r)) return other_call(r);
    std::lock_guard lock(mu_);
    // Counted before the comparison: piece 1 is taken, piece 2 gets the failure and is not
    // recorded, and the retry arrives as number 3 and is taken.
    if (++pieces_ == 2) return platform_.busy;
    taken_.push_back(platform_.piece_of(r));
    return platform_.took;
  }

  // Refers to the row in the test's table and does not copy it.
  const Platform& platform_;
  std::unique_ptr<test::RawHttpServer> server_;
  std::string base_;
  http::HttpClientOptions options_;
  // Guards the count and the list; mutable so that the const taken() can lock it.
  mutable std::mutex mu_;
  int pieces_ = 0;
  std::vector<std::string> taken_;
};

TEST(LongReplies, EachSenderSaysWhichPiecesWentSoItsRetrySendsOnlyTheRest) {
  AsyncRuntime runtime{1, 1};
  test::TestCa ca;
  // Shared by the WeChat and WeCom rows, which are called with different settings. It lives
  // outside the loop, so a token fetched for the first send is there for the retry.
  AccessTokenCache tokens;
  const ChannelSettings wechat{"wechat", OrderedJson{{"app_id", "wx0123456789abcdef"}},
                               {{"app_secret", "app-secret"}, {"token", "callback-token"}}};
  const ChannelSettings wecom{"wecom-callback", OrderedJson{{"corp_id", "wx5823bf96d3bd56c7"}, {"agent_id", 218}},
                              {{"secret", "app-secret"},
                               {"token", "QDG6eK"},
                               {"aes_key", "jWaGi1cf9iCvKQrPAlJpGcgo8JC8bnEo3jzmA2v6E8H"}}};
  ChannelSettings meta;
  // The same id appears in the path that the WhatsApp Cloud row watches for.
  meta.config = OrderedJson{{"phone_number_id", "1098765"}};
  meta.secrets["access_token"] = "meta-token";

  // The rows are const and live to the end of the test. The senders that capture by reference use
  // the settings and the token cache declared above, so those have to come first.
  const Platform platforms[] = {
      {"Mattermost", mattermost::kMattermostPieceChars, false, {}, posts_to("/api/v4/posts"), member({"message"}),
       json_reply(201, "{}"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return mattermost::mattermost_send(base, "token", "channel-1", std::move(text));
       }},
      {"signal-cli", signal::kSignalPieceChars, true, {}, posts_to("/api/v1/rpc"), member({"params", "message"}),
       json_reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"timestamp":1}})"), RawReply::text(503, "busy"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return signal::signal_send(base, "+15550000000", "+15551111111", std::move(text));
       }},
      {"BlueBubbles", bluebubbles::kBlueBubblesPieceChars, false, {}, posts_to("/api/v1/message/text"), member({"message"}),
       json_reply(200, R"({"status":200})"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return bluebubbles::bluebubbles_send(base, "password", "iMessage;-;+15551111111", std::move(text));
       }},
      {"Photon", photon::kPhotonPieceChars, true, {}, posts_to("/send"), member({"text"}),
       json_reply(200, R"({"ok":true})"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return photon::photon_send(base, "token", "space-1", std::move(text));
       }},
      {"WAHA", whatsapp::kWahaPieceChars, true, {}, posts_to("/api/sendText"), member({"text"}),
       json_reply(201, R"({"id":"true_1@c.us_A"})"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return whatsapp::whatsapp_send(whatsapp::WahaTarget{.base = base, .session = "default"}, "15551111111@c.us",
                                        std::move(text));
       }},
      {"Matrix", matrix::kMatrixPieceChars, false, {}, posts_to("/_matrix/client/v3/rooms/"), member({"body"}),
       json_reply(200, R"({"event_id":"$1"})"), json_reply(503, R"({"errcode":"M_UNKNOWN"})"),
       [](std::string base, http::HttpClientOptions, std::string text) -> Task<SendResult> {
         const matrix::MatrixClient client{base, "token"};
         // This sender has a result type of its own, so the row turns it into the SendResult that
         // the others return.
         auto sent = co_await matrix::matrix_send(client, "!room:example.org", std::move(text), 1'800'000'000'000);
         if (sent) co_return SendResult();
         SendError failed(Error(sent.error().message), sent.error().status);
         // The byte count is carried over by hand, because the constructor takes just the message
         // and the status. Without this line the test would compare a default and not what the
         // sender reported.
         failed.delivered_bytes = sent.error().delivered_bytes;
         co_return failed;
       }},
      {"ClickClack", clickclack::kClickClackPieceChars, false, {}, posts_to("/api/dms/"), member({"body"}),
       json_reply(200, R"({"id":"m1"})"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return clickclack::clickclack_send(base, "token", "dm:abc123", std::move(text), std::nullopt, std::nullopt);
       }},
      {"ntfy", ntfy::kNtfyPieceChars, true, {}, posts_to("/alerts"), [](const RawRequest& r) { return r.body; },
       json_reply(200, R"({"id":"n1"})"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return ntfy::ntfy_send(ChannelSettings{"ntfy", OrderedJson{{"server", base}, {"topic", "alerts"}}, {}},
                                std::move(text));
       }},
      {"Twilio SMS", twilio::kSmsPieceChars, false, {}, posts_to("/2010-04-01/Accounts/AC1/Messages.json"),
       form_field("Body"), json_reply(201, R"({"sid":"SM1"})"), RawReply{}.drop(),
       [](std::string base, http::HttpClientOptions, std::string text) {
         return twilio::sms_send(twilio::TwilioApi{.accounts = base + "/2010-04-01/Accounts"},
                                 twilio::TwilioSettings{"AC1", "auth-token", "+15550000000"}, "+15551111111",
                                 std::move(text));
       }},
      {"Nextcloud Talk", nextcloud::kNextcloudPieceChars, false, {}, posts_to("/ocs/v2.php/apps/spreed/api/v1/chat/"),
       member({"message"}), json_reply(201, R"({"ocs":{"meta":{"status":"ok"}}})"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions, std::string text) {
         nextcloud::NextcloudTalkSettings talk{base, "quon", "app-password", LimitedClient{45s, {}}};
         return nextcloud::nextcloud_talk_send(std::move(talk), "abcd1234", std::move(text));
       }},
      {"Weixin", weixin::kWeixinPieceChars, false, {}, posts_to("/ilink/bot/sendmessage"), weixin_text,
       json_reply(200, R"({"ret":0})"), json_reply(503, "{}"),
       [](std::string base, http::HttpClientOptions options, std::string text) {
         // The second between pieces passes at once.
         weixin::WeixinSleep no_wait = [](std::chrono::milliseconds) -> Task<void> { co_return; };
         // This row needs both arguments: the base inside the session and the options for the
         // client.
         return weixin::weixin_send(weixin::WeixinSession{"token", "bot@im.bot", base}, "friend@im.wechat",
                                    std::move(text), std::nullopt, std::move(no_wait), std::move(options));
       }},
      {"Discord", 2000, false, {"discord.com"}, posts_to("/api/v10/channels/"), member({"content"}),
       json_reply(200, R"({"id":"1"})"), json_reply(503, "{}"),
       [](std::string, http::HttpClientOptions options, std::string text) {
         return discord::discord_send("token", "123456789012345678", std::move(text), std::move(options));
       }},
      {"Slack", 3500, true, {"slack.com"}, posts_to("/api/chat.postMessage"), form_field("text"),
       json_reply(200, R"({"ok":true})"), json_reply(200, R"({"ok":false,"error":"ratelimited"})"),
       [](std::string, http::HttpClientOptions options, std::string text) {
         return slack::slack_send("xoxb-token", "C0123", std::move(text), std::move(options));
       }},
      {"WeChat", 2000, false, {"api.weixin.qq.com"}, posts_to("/cgi-bin/message/custom/send"),
       member({"text", "content"}), json_reply(200, R"({"errcode":0})"), json_reply(200, R"({"errcode":45011})"),
       [&](std::string, http::HttpClientOptions options, std::string text) {
         return wechat::wechat_send(wechat, "o-follower", std::move(text), tokens, std::move(options));
       }},
      {"WeCom", 2000, false, {"qyapi.weixin.qq.com"}, posts_to("/cgi-bin/message/send"), member({"text", "content"}),
       json_reply(200, R"({"errcode":0})"), json_reply(200, R"({"errcode":-1})"),
       [&](std::string, http::HttpClientOptions options, std::string text) {
         return wecom_callback::wecom_callback_send(wecom, "zhangsan", std::move(text), tokens, std::move(options));
       }},
      {"WhatsApp Cloud", whatsapp_cloud::kWhatsAppCloudPieceChars, false, {"graph.facebook.com"}, posts_to("/v24.0/1098765/messages"),
       member({"text", "body"}), json_reply(200, R"({"messages":[{"id":"wamid.out"}]})"),
       json_reply(503, R"({"error":{"code":131000,"message":"Something went wrong"}})"),
       [&](std::string, http::HttpClientOptions options, std::string text) {
         return whatsapp_cloud::whatsapp_cloud_send(whatsapp_cloud::WhatsAppCloudApi{.options = std::move(options)},
                                                    meta, "351912345678", std::move(text));
       }},
  };
  // Starts the sender on the runtime and blocks this thread until its result is there, so the
  // retry never overlaps the first send.
  const auto run = [&](const Platform& p, const StandIn& peer, std::string text) {
    return asio::co_spawn(runtime.executor(), p.send(peer.base(), peer.options(), std::move(text)), asio::use_future)
        .get();
  };
  for (const Platform& p : platforms) {
    SCOPED_TRACE(p.name);
    // Built anew for each row, so the count starts from zero and the second piece of this row is
    // the one that fails.
    StandIn peer(p, ca);
    // Three bytes at either end: a space, a line feed and a space.
    const std::string space = p.trims ? " \n " : "";
    // The first part fills one piece exactly and the second is a short remainder, so the cut has
    // to fall between the letters. Each letter is one byte, which makes the sizes hold both for
    // limits in characters and for those in bytes.
    const std::string first(p.chars, 'a'), second(300, 'b');
    const std::string reply = space + first + second + space;
    auto sent = run(p, peer, reply);
    ASSERT_FALSE(sent.ok());
    // The failure has to count as a passing one, or a caller would have no reason to retry.
    EXPECT_FALSE(sent.error().refused_for_good()) << sent.error().message;
    // Counted in the reply as it was handed over, not as trimmed: 2000 for Discord, but 3 + 3500 =
    // 3503 for Slack. A count without the white space would make the retry start three letters too
    // early and repeat them.
    EXPECT_EQ(sent.error().delivered_bytes, space.size() + first.size()) << sent.error().message;
    // substr throws when it starts past the end. The check above does not stop the test, so the
    // count is capped to turn a wrong one into a failed expectation and not an exception.
    auto retried = run(p, peer, reply.substr(std::min(sent.error().delivered_bytes, reply.size())));
    EXPECT_TRUE(retried.ok()) << (retried ? std::string() : retried.error().message);
    // Compared inside EXPECT_TRUE so that a failure prints the number of pieces and not thousands
    // of letters. A repeated, missing or shifted piece makes the lists differ.
    EXPECT_TRUE(peer.taken() == (std::vector<std::string>{first, second})) << peer.taken().size() << " pieces taken";
  }
  // The sends have all returned by now, as run() waits for each one.
  runtime.shutdown(5s);
}

}  // namespace
}  // namespace qv::channels
