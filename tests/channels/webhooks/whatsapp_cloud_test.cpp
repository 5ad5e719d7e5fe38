// WhatsApp Cloud against Meta's real host name served from loopback over TLS with a test
// authority, and its webhook through the real inbound server: the verification call, the
// signature, the notification read into messages, the duplicate filter and the start
// baseline, replies in pieces, and the replay of stored replies at start.
#include <gtest/gtest.h>

#include <mutex>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/digest.h"
#include "app/channels/connections.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/whatsapp_cloud/webhook.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"

namespace qv::channels {
using namespace whatsapp_cloud;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

// The same number is written out in the GET answer of MetaPeer and in the expected POST target, so
// a change here has to reach those two strings as well.
constexpr std::string_view kPhoneId = "1098765";
// Has to equal the `app_secret` that WhatsAppCloudRun stores, because post() signs with this
// constant and the connection checks with the stored one.
constexpr std::string_view kAppSecret = "meta-app-secret";
constexpr std::string_view kAna = "351912345678";

// The digest covers the exact bytes passed in, so a caller signs the very string it sends and not
// a second serialization of the same JSON.
std::string signed_header(std::string_view body, std::string_view secret = kAppSecret) {
  return "sha256=" + hmac_sha256_hex(secret, body);
}

// The default timestamp equals the baseline that the run tests find in the stored state, so a
// message built without one is not dropped for its age. It is a Json value so that a test can pass
// a number or a malformed string.
Json text_message(std::string id, std::string text, Json timestamp = "1800000000", std::string from = std::string(kAna)) {
  return Json{{"from", from}, {"id", id}, {"timestamp", timestamp}, {"type", "text"}, {"text", {{"body", text}}}};
}

// One entry with one change; `phone_id` in the metadata is what ties the messages to a connection.
// Tests that need a second number append the entry of another notification.
Json notification(Json messages, std::string phone_id = std::string(kPhoneId), Json contacts = Json::array()) {
  Json value = {{"messaging_product", "whatsapp"},
                {"metadata", {{"display_phone_number", "351900000000"}, {"phone_number_id", phone_id}}},
                {"contacts", contacts},
                {"messages", messages}};
  // Json::array is spelled out because nlohmann reads a bare brace list of string-keyed pairs as
  // an object, and Meta's `entry` and `changes` are arrays.
  return Json{{"object", "whatsapp_business_account"},
              {"entry", Json::array({{{"id", "waba"}, {"changes", Json::array({{{"field", "messages"}, {"value", value}}})}}})}};
}

// The parameters may come in any order and the challenge is percent-decoded, so `a%20b` comes back
// as `a b`. The mode is compared with its case, an empty challenge counts as missing, and the
// token must match in full: `s3cre` and `s3cret2` both fail against `s3cret`.
TEST(WhatsAppCloudVerify, OnlyASubscribeCallWithTheTokenAndAChallengeGetsItBack) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"hub.mode=subscribe&hub.verify_token=s3cret&hub.challenge=12345", 200, "12345"},
      {"hub.challenge=a%20b&hub.verify_token=s3cret&hub.mode=subscribe", 200, "a b"},
      {"hub.mode=Subscribe&hub.verify_token=s3cret&hub.challenge=12345", 403, "Forbidden"},
      {"hub.mode=subscribe&hub.verify_token=s3cret", 403, "Forbidden"},
      {"hub.mode=subscribe&hub.verify_token=s3cret&hub.challenge=", 403, "Forbidden"},
      {"hub.mode=subscribe&hub.verify_token=s3cre&hub.challenge=1", 403, "Forbidden"},
      {"hub.mode=subscribe&hub.verify_token=s3cret2&hub.challenge=1", 403, "Forbidden"},
      {"hub.mode=subscribe&hub.challenge=1", 403, "Forbidden"},
  };
  // The content type is checked for refusals too, so a 403 is plain text just like the echoed
  // challenge.
  for (const auto& c : cases) {
    const auto answer = whatsapp_cloud_verify(c.query, "s3cret");
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
  }
}

// Spaces around the header value are tolerated and hex digits may be upper case, but `SHA256=` or
// a bare digest is refused. One added space in the body breaks the match, since the digest is
// taken over the body as received.
TEST(WhatsAppCloudSignature, ThePrefixIsExactAndTheDigestAnyCase) {
  const std::string body = R"({"object":"whatsapp_business_account"})";
  const std::string digest = hmac_sha256_hex(kAppSecret, body);
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char
  // value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    // An absent header and a header with an empty digest are separate cases, hence the optional;
    // both must be refused.
    std::optional<std::string> header;
    std::string body;
    bool ok;
  } cases[] = {
      {"sha256=" + digest, body, true},
      {"  sha256=" + digest + "  ", body, true},
      {"sha256=" + upper, body, true},
      {"SHA256=" + digest, body, false},
      {"sha256=" + digest, body + " ", false},
      {"sha256=" + hmac_sha256_hex("other", body), body, false},
      {"sha256=", body, false},
      {digest, body, false},
      {std::nullopt, body, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whatsapp_cloud_signature_ok(c.header, c.body, kAppSecret), c.ok) << c.header.value_or("(none)");
}

TEST(WhatsAppCloudMessages, OnlyTextsForThisNumberFromPeopleAreTaken) {
  // Differs from the 1800000000 that text_message writes, so a time equal to `now` in the results
  // can only come from the fallback for a missing or unreadable timestamp.
  const std::uint64_t now = 1'900'000'000;
  // Twelve items of which five survive. `+17` is read as 17 and the number 42 as it stands, while
  // `-5` and `12x` fall back to `now` without losing the message. Where an interactive message
  // holds both replies, the button title wins over the list title, so m4 reads `Go`.
  Json messages = Json::array({
      text_message("m1", "  Hello  "),
      Json{{"from", "111"}, {"id", "m2"}, {"type", "button"}, {"button", {{"text", "Yes"}}}, {"timestamp", "+17"}},
      Json{{"from", "222"}, {"id", "m3"}, {"type", "interactive"}, {"timestamp", "-5"},
           {"interactive", {{"list_reply", {{"title", "Option B"}}}}}},
      Json{{"from", "333"}, {"id", "m4"}, {"type", "interactive"}, {"timestamp", 42},
           {"interactive", {{"button_reply", {{"title", "Go"}}}, {"list_reply", {{"title", "No"}}}}}},
      text_message("g1", "group", "1"),
      text_message("s1", "   "),
      Json{{"from", "444"}, {"id", "i1"}, {"type", "image"}, {"image", {{"id", "x"}}}},
      Json{{"from", "444"}, {"id", "r1"}, {"type", "reaction"}},
      Json{{"from", ""}, {"id", "e1"}, {"type", "text"}, {"text", {{"body", "no sender"}}}},
      Json{{"from", "555"}, {"type", "text"}, {"text", {{"body", "no id"}}}},
      "not an object",
      Json{{"from", "666"}, {"id", "m5"}, {"type", "text"}, {"text", {{"body", "late"}}}, {"timestamp", "12x"}},
  });
  // Index 4 is g1, an otherwise valid text, so the group id alone keeps it out. Inserting a
  // message above it shifts the index and marks the wrong one.
  messages[4]["group_id"] = "G";
  // Names are trimmed, and the sender's number stands in when there is none to show: 111 has a
  // blank name, 222 has no profile, and 333 and 666 have no contact at all.
  const Json contacts = Json::array({{{"wa_id", std::string(kAna)}, {"profile", {{"name", " Ana "}}}},
                                     {{"wa_id", "111"}, {"profile", {{"name", "   "}}}}, {{"wa_id", "222"}}});
  Json body = notification(messages, std::string(kPhoneId), contacts);
  // A change for another number of the same app is passed over.
  body["entry"].push_back(notification(Json::array({text_message("x1", "other number")}), "999")["entry"][0]);

  const auto taken = whatsapp_cloud_messages(body, kPhoneId, now);
  // The expected rows follow the order of the notification, so this also pins that the filter
  // keeps the order of the messages.
  struct Want {
    const char* id;
    const char* name;
    const char* text;
    std::uint64_t time;
  } want[] = {{"m1", "Ana", "Hello", 1'800'000'000}, {"m2", "111", "Yes", 17},     {"m3", "222", "Option B", now},
              {"m4", "333", "Go", 42},               {"m5", "666", "late", now}};
  // Has to stop the test on a mismatch, because the loop below indexes `want` by the position in
  // `taken`.
  ASSERT_EQ(taken.size(), std::size(want));
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].id, want[i].id);
    EXPECT_EQ(taken[i].sender_name, want[i].name) << want[i].id;
    EXPECT_EQ(taken[i].text, want[i].text) << want[i].id;
    EXPECT_EQ(taken[i].time, want[i].time) << want[i].id;
    // The chat is keyed by the person, which is also the address a reply goes to.
    EXPECT_EQ(taken[i].chat_key, taken[i].sender_id);
  }
}

// An empty text gives no piece at all, not one empty piece; this agrees with the send test, where
// an empty reply succeeds without a POST.
TEST(WhatsAppCloudChunks, PiecesAre4096CharactersNeverSplittingOne) {
  EXPECT_TRUE(whatsapp_cloud_chunks("").empty());
  EXPECT_EQ(whatsapp_cloud_chunks(std::string(4096, 'a')).size(), 1u);
  auto two = whatsapp_cloud_chunks(std::string(4097, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "a");
  std::string letters;
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would show: 5000
  // letters are cut into 4096 and 904, that is 8192 and 1808 bytes.
  for (int i = 0; i < 5000; ++i) letters += "é";
  auto cut = whatsapp_cloud_chunks(letters);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].size(), 4096u * 2);
  EXPECT_EQ(cut[1].size(), 904u * 2);
}

// The serialized text is compared, so the order of the keys is part of the expectation. Without
// parameters the `components` key is left out entirely, not sent as an empty array.
TEST(WhatsAppCloudTemplate, ComponentsOnlyWithParametersInOrder) {
  EXPECT_EQ(dump_json(whatsapp_cloud_template_body("351", "hello_world", "pt_BR", {})),
            R"({"messaging_product":"whatsapp","recipient_type":"individual","to":"351","type":"template",)"
            R"("template":{"name":"hello_world","language":{"code":"pt_BR"}}})");
  EXPECT_EQ(dump_json(whatsapp_cloud_template_body("351", "t", "en", {"one", "two"})["template"]["components"]),
            R"([{"type":"body","parameters":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}])");
}

// Meta's Graph API as a scripted peer: the number check, and each message POST accepted
// unless the peer is down (the connection drops), it is the `refuse_nth` one, or it goes to
// `refuse_to`.
struct MetaPeer {
  // The handler captures `this`, so the peer has to stay at one address while its server runs.
  // `api` keeps the production base address, and the options from serve_hosts lead a client with
  // that address to this server.
  explicit MetaPeer(test::TestCa& ca) {
    auto served = test::serve_hosts(ca, {"graph.facebook.com"}, [this](const test::RawRequest& r) { return handle(r); });
    server = std::move(served.server);
    api.base = std::string(kWhatsAppCloudBase);
    api.options = std::move(served.options);
  }
  // Called by the server while the test's own thread reads and changes the script, so the whole
  // answer is made under `mu`. A test that held the lock across a send would therefore block the
  // answer it waits for.
  test::RawReply handle(const test::RawRequest& r) {
    std::lock_guard lock(mu);
    if (r.method == "GET") {
      if (r.header("authorization") != "Bearer meta-token")
        return test::RawReply::text(401, R"({"error":{"code":190,"message":"bad"}})");
      return test::RawReply::text(200, R"({"display_phone_number":"+351 900","id":"1098765"})");
    }
    // Recorded before the outage and refusal checks, so `posts` counts attempts and not
    // deliveries. The outage test relies on this when it expects the dropped POST in the count.
    posts.push_back(r);
    if (down) return test::RawReply{}.drop();
    const Json body = Json::parse(r.body, nullptr, false);
    // The current POST is already in the list, so `refuse_nth` counts from 1 and its default 0
    // matches nothing. An empty `refuse_to` likewise refuses nobody.
    if (static_cast<int>(posts.size()) == refuse_nth || (!refuse_to.empty() && body.value("to", "") == refuse_to))
      return test::RawReply::text(refusal_status, refusal_body);
    return test::RawReply::text(200, R"({"messages":[{"id":"wamid.out"}]})");
  }
  // Returns a copy, so a caller can look through the requests without holding the lock while the
  // server adds more.
  std::vector<test::RawRequest> message_posts() {
    std::lock_guard lock(mu);
    return posts;
  }
  // Takes the lock through message_posts(), and the mutex is not recursive, so a caller must not
  // hold `mu`. Refused and dropped texts are in the result too.
  std::vector<Json> sent_texts() {
    std::vector<Json> out;
    for (const auto& p : message_posts()) {
      Json b = Json::parse(p.body, nullptr, false);
      if (b.value("type", "") == "text") out.push_back(std::move(b));
    }
    return out;
  }
  std::unique_ptr<test::RawHttpServer> server;
  WhatsAppCloudApi api;
  std::mutex mu;
  std::vector<test::RawRequest> posts;
  bool down = false;
  // Counts over the whole life of the peer, not per send; a test that sends several times has to
  // set it from the current length of `posts`.
  int refuse_nth = 0;
  std::string refuse_to;
  // The answer to whichever POST the two fields above pick; by default the refusal for a reply
  // outside the 24 hour window.
  std::string refusal_body = R"({"error":{"code":131047,"message":"window"}})";
  int refusal_status = 400;
};

ChannelSettings sending_settings() {
  ChannelSettings settings;
  settings.config = OrderedJson{{"phone_number_id", std::string(kPhoneId)}};
  settings.secrets["access_token"] = "meta-token";
  return settings;
}

TEST(WhatsAppCloudSend, PiecesGoOutInOrderAndAFailedPieceStopsTheRest) {
  test::TestCa ca;
  MetaPeer meta(ca);
  AsyncRuntime runtime{1, 1};
  const ChannelSettings settings = sending_settings();

  // A plus sign, a space and an empty recipient are turned down before a request is made, which
  // the empty list of POSTs below confirms. They count as refused for good, as another try would
  // meet the same recipient.
  for (const char* recipient : {"+351912", "351 912", ""}) {
    auto sent = run_on(runtime, whatsapp_cloud_send(meta.api, settings, recipient, "hi"));
    ASSERT_FALSE(sent.ok()) << recipient;
    EXPECT_EQ(sent.error().message, "WhatsApp recipient was invalid.") << recipient;
    EXPECT_TRUE(sent.error().refused_for_good()) << recipient;
  }
  EXPECT_TRUE(run_on(runtime, whatsapp_cloud_send(meta.api, settings, std::string(kAna), "")).ok());
  EXPECT_TRUE(meta.message_posts().empty());

  // The text makes three pieces: 4096 `a`, 4096 `b` and one `c`. The peer takes the first and
  // refuses the second, so exactly two POSTs show that the third was held back.
  meta.refuse_nth = 2;
  const std::string text = std::string(4096, 'a') + std::string(4096, 'b') + "c";
  auto refused = run_on(runtime, whatsapp_cloud_send(meta.api, settings, std::string(kAna), text));
  // The error is read only when there is one; an unexpected success compares an empty string and
  // fails here with a readable message.
  EXPECT_EQ(refused ? "" : refused.error().message,
            "WhatsApp only allows a free reply within 24 hours of the person's last message (Meta error 131047).");
  const auto posts = meta.message_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/v24.0/1098765/messages");
  EXPECT_EQ(posts[0].header("authorization"), "Bearer meta-token");
  // Compared as bytes, so the key order and the explicit `preview_url` are both pinned.
  EXPECT_EQ(posts[0].body, dump_json(OrderedJson{{"messaging_product", "whatsapp"},
                                                 {"recipient_type", "individual"},
                                                 {"to", std::string(kAna)},
                                                 {"type", "text"},
                                                 {"text", OrderedJson{{"body", std::string(4096, 'a')}, {"preview_url", false}}}}));
  runtime.shutdown(5s);
}

// A refusal says whether it stands, by Meta's error code where the answer names one: a
// message Meta will never take does; throttling, Meta's passing trouble, a rejected token or
// a phone number id the token may not use does not. Without a code the status decides. The
// replay of saved replies at start follows the same codes.
TEST(WhatsAppCloudSend, ARefusalSaysWhetherItStands) {
  test::TestCa ca;
  MetaPeer meta(ca);
  AsyncRuntime runtime{1, 1};
  const ChannelSettings settings = sending_settings();
  // Code 100 appears twice with different outcomes: `Invalid parameter` under status 403 stands,
  // while `Unsupported post request` under 400 is read as a phone number id the token may not use
  // and does not stand. In the last two rows the body is not JSON, so 404 stands and 503 does not.
  const struct {
    int status;
    std::string body;
    std::string sentence;
    bool for_good;
  } cases[] = {
      {400, R"({"error":{"code":131047,"message":"window"}})",
       "WhatsApp only allows a free reply within 24 hours of the person's last message (Meta error 131047).", true},
      {400, R"({"error":{"code":131026,"message":"Message undeliverable"}})",
       "WhatsApp refused the request (Meta error 131026: Message undeliverable).", true},
      {403, R"({"error":{"code":100,"message":"Invalid parameter"}})",
       "WhatsApp refused the request (Meta error 100: Invalid parameter).", true},
      {400, R"({"error":{"code":130429,"message":"Rate limit hit"}})",
       "WhatsApp refused the request (Meta error 130429: Rate limit hit).", false},
      {400, R"({"error":{"code":131056,"message":"Pair rate limit hit"}})",
       "WhatsApp refused the request (Meta error 131056: Pair rate limit hit).", false},
      {500, R"({"error":{"code":131000,"message":"Something went wrong"}})",
       "WhatsApp refused the request (Meta error 131000: Something went wrong).", false},
      {401, R"({"error":{"code":190,"message":"expired"}})", "Meta rejected this access token.", false},
      {400, R"({"error":{"code":100,"message":"Unsupported post request"}})",
       "Meta does not accept this Phone number ID for this token (Unsupported post request).", false},
      {404, "<html>", "WhatsApp answered HTTP 404.", true},
      {503, "<html>", "WhatsApp answered HTTP 503.", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sentence);
    {
      // One peer serves all the rows and its list keeps growing, so the POST to refuse is the next
      // one: with two recorded, `refuse_nth` becomes 3. The block ends before the send because
      // handle() needs the same lock to answer.
      std::lock_guard lock(meta.mu);
      meta.refuse_nth = static_cast<int>(meta.posts.size()) + 1;
      meta.refusal_status = tc.status;
      meta.refusal_body = tc.body;
    }
    // A text of one piece makes one POST. A second attempt inside the call would be accepted by
    // the peer and fail the next assertion.
    auto sent = run_on(runtime, whatsapp_cloud_send(meta.api, settings, std::string(kAna), "hi"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, tc.sentence);
    EXPECT_EQ(sent.error().refused_for_good(), tc.for_good);
  }
  runtime.shutdown(5s);
}

// A whatsapp-cloud connection running on the real inbound server against the Meta peer.
class WhatsAppCloudRun : public test_support::ChannelFixture {
 protected:
  // Port 0 lets the system choose a free port, which start() later reads back. The stored access
  // token and app secret must match what the peer expects and what signed_header() uses.
  WhatsAppCloudRun() : meta(ca) {
    state.ingress.set_port_override(0);
    EXPECT_TRUE(add_whatsapp_cloud_channel(state, meta.api).ok());
    allow(kAna, "owner");
    for (auto [key, value] : {std::pair{"access_token", "meta-token"}, std::pair{"app_secret", "meta-app-secret"},
                              std::pair{"verify_token", "verify-me"}})
      EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, key, value).ok());
    conn = connection("whatsapp-cloud",
                      Json{{"phone_number_id", std::string(kPhoneId)}, {"public_url", "https://tunnel.example/"}}.dump());
  }
  // Running tasks may still use the peer and the connection, which are destroyed right after this
  // body. Removing the route lets the channel end, and the wait holds destruction back until no
  // task is left.
  ~WhatsAppCloudRun() override {
    client.reset();
    state.ingress.remove_route(kConn);
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }

  // Returns the webhook address with the tunnel's origin swapped for the loopback one, or an empty
  // string if no endpoint is shown. It comes back once the status reads `Listening`, which the
  // replay test uses as the sign that stored replies have been dealt with.
  std::string start() {
    start_channel(state, kConn);
    std::string status;
    EXPECT_TRUE(test::eventually([&] {
      status = state.status.get(kConn).value_or("");
      return status == "Listening";
    }, 20s)) << status;
    // Meta calls the tunnel, which leads to the inbound server here.
    auto shown = state.display.get(kConn);
    std::string url = shown && shown->endpoint ? *shown->endpoint : std::string();
    EXPECT_TRUE(url.starts_with("https://tunnel.example/hooks/")) << url;
    auto listening = state.ingress.listening();
    if (url.starts_with("https://tunnel.example") && listening)
      url.replace(0, 22, "http://127.0.0.1:" + std::to_string(listening->first));
    return url;
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer call(std::string method, std::string url, std::string body = "", std::vector<http::HttpHeader> headers = {}) {
    http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = 30s;
    auto r = run_on(runtime, client->send(std::move(request)));
    // A transport failure is recorded as a test failure and then returned as status 0 with an
    // empty body, so the caller's checks still run without reading a missing response.
    EXPECT_TRUE(r.ok());
    if (!r) return {};
    return {r->status, r->body};
  }
  // Signs with the right secret unless a signature is given, which is how a test forges one. The
  // body is serialized once so that the signed and the sent bytes are the same.
  Answer post(const std::string& url, const Json& body, std::optional<std::string> signature = std::nullopt) {
    const std::string bytes = body.dump();
    return call("POST", url, bytes, {{"X-Hub-Signature-256", signature.value_or(signed_header(bytes))}});
  }
  // A state that is missing or cannot be loaded comes back as JSON null, so `contains` is false on
  // it.
  OrderedJson stored_state() {
    auto s = load_connection_state(state.store, kConn);
    return s ? *s : OrderedJson();
  }

  test::TestCa ca;
  MetaPeer meta;
  ChannelConnection conn;
  // Runs on the runtime of the base class, which is built before this member and destroyed after
  // it.
  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>(
      runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
};

TEST_F(WhatsAppCloudRun, MetaIsVerifiedAndOnlySignedNewMessagesAreAnswered) {
  const std::string url = start();
  ASSERT_FALSE(url.empty());
  const OrderedJson first = stored_state();
  ASSERT_TRUE(first.contains("since"));
  EXPECT_EQ(first["since"], 1'800'000'000);

  EXPECT_EQ(call("GET", url + "?hub.mode=subscribe&hub.verify_token=verify-me&hub.challenge=4242").body, "4242");
  EXPECT_EQ(call("GET", url + "?hub.mode=subscribe&hub.verify_token=wrong&hub.challenge=4242").status, 403);
  EXPECT_EQ(call("PUT", url, "{}").status, 405);

  const Json hello = notification(Json::array({text_message("wamid.1", "Hello Quon")}));
  // A well-formed signature over the same bytes but made with another secret, so the refusal is
  // due to the key and not to the shape of the header.
  auto refused = post(url, hello, "sha256=" + hmac_sha256_hex("wrong secret", hello.dump()));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Invalid signature");
  // Correctly signed, so the call gets past the signature check and is refused for its content.
  EXPECT_EQ(call("POST", url, "not json", {{"X-Hub-Signature-256", signed_header("not json")}}).body, "Bad JSON");
  EXPECT_TRUE(turns_seen().empty());

  // The same message that was just refused must still count as new; had the forged call marked
  // `wamid.1` as seen, no reply would follow here.
  auto taken = post(url, hello);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "OK");
  // The webhook answers on its own and the reply goes out from a separate turn, so the test has to
  // wait for it.
  ASSERT_TRUE(test::eventually([&] { return meta.sent_texts().size() == 1; }, 20s));
  const Json reply = meta.sent_texts().at(0);
  EXPECT_EQ(reply["to"], std::string(kAna));
  EXPECT_EQ(reply["text"]["body"], "Hello from Quon.");

  // Meta delivers again: answered alike, no second turn.
  EXPECT_EQ(post(url, hello).body, "OK");
  // 61 s before the baseline is dropped, 60 s before is taken.
  EXPECT_EQ(post(url, notification(Json::array({text_message("wamid.old", "old", "1799999939")}))).body, "OK");
  EXPECT_EQ(post(url, notification(Json::array({text_message("wamid.edge", "edge", "1799999940")}))).body, "OK");
  ASSERT_TRUE(test::eventually([&] { return meta.sent_texts().size() == 2; }, 20s));
  EXPECT_EQ(turns_seen().size(), 2u);
  // `wamid.old` is absent: a message dropped for its age is not written to the list of seen ids,
  // and the repeated `wamid.1` is there once.
  EXPECT_EQ(stored_state()["seen"], OrderedJson::array({"wamid.1", "wamid.edge"}));
  // The row goes after the send has been accepted, so the count can still be 1 for a moment after
  // the peer has the reply.
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
}

TEST_F(WhatsAppCloudRun, TheBaselineIsKeptAcrossStartsAndABadOneIsReplaced) {
  auto set_state = [&](OrderedJson value) { ASSERT_TRUE(save_connection_state(state.store, kConn, value).ok()); };
  // A whole, non-negative number is kept, and a key that the baseline does not own must survive
  // the call.
  set_state(OrderedJson{{"since", 1'700'000'000}, {"other", "kept"}});
  ASSERT_TRUE(run_on(runtime, since_baseline(state, std::string(kConn))).ok());
  EXPECT_EQ(stored_state(), (OrderedJson{{"since", 1'700'000'000}, {"other", "kept"}}));
  // Text, a negative number and a fraction are each replaced by the current time of the test
  // clock, 1800000000; the digits in the string are not converted.
  for (OrderedJson bad : {OrderedJson("1700000000"), OrderedJson(-5), OrderedJson(1.5)}) {
    set_state(OrderedJson{{"since", bad}});
    ASSERT_TRUE(run_on(runtime, since_baseline(state, std::string(kConn))).ok());
    EXPECT_EQ(stored_state()["since"], 1'800'000'000) << bad.dump();
  }
}

TEST(PlatformSeen, TheLast500IdsAreKept) {
  OrderedJson value = OrderedJson::array();  // not an object: read as empty
  // One more id than the list holds, so id0 is pushed out and id1 to id500 stay. id500 is then a
  // duplicate, while id0 passes as new again because it has been forgotten.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(admit_platform_message(value, "id" + std::to_string(i), 10));
  EXPECT_EQ(value["seen"].size(), 500u);
  EXPECT_EQ(value["seen"][0], "id1");
  EXPECT_FALSE(admit_platform_message(value, "id500", 10));
  EXPECT_TRUE(admit_platform_message(value, "id0", 10));
  // With the 60 s allowance, UINT64_MAX - 1 would wrap round to 58 and look far older than the
  // baseline, so the message would be dropped.
  value["since"] = UINT64_MAX;
  EXPECT_TRUE(admit_platform_message(value, "late", UINT64_MAX - 1));  // the sum saturates
}

// A stored reply is tried once at each start and its row goes whatever the outcome: delivered,
// refused for good, or met by an outage; another start sends none of them again.
TEST_F(WhatsAppCloudRun, AStoredReplyIsTriedOnceAtStartAndGoneWhateverTheOutcome) {
  ASSERT_TRUE(outbox_put(state.store, kConn, "wamid.a", std::string(kAna), "Saved reply").ok());
  ASSERT_TRUE(outbox_put(state.store, kConn, "wamid.b", "12", "Refused reply").ok());
  {
    std::lock_guard lock(meta.mu);
    meta.refuse_to = "12";
    meta.refusal_body = R"({"error":{"code":131026,"message":"Message undeliverable"}})";
  }
  (void)start();
  // Read straight after start() without waiting, so the replay has to be finished before the
  // status says `Listening`.
  const auto posts = meta.sent_texts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["text"]["body"], "Saved reply");
  EXPECT_EQ(posts[1]["text"]["body"], "Refused reply");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_NE(log_text().find("WhatsApp Cloud saved reply not delivered: WhatsApp refused the request (Meta error 131026: "
                            "Message undeliverable)."),
            std::string::npos)
      << log_text();

  // The status is reset because start() waits for `Listening`, and the value left by the previous
  // run would end that wait at once. The old run's tasks must be gone first, so that two runs do
  // not overlap.
  const auto restart = [&] {
    state.ingress.remove_route(kConn);
    ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
    state.status.set(kConn, "Off");
    (void)start();
  };
  ASSERT_TRUE(outbox_put(state.store, kConn, "wamid.c", std::string(kAna), "Reply during an outage").ok());
  // The outage affects POSTs alone; the number check by GET is still answered, so the connection
  // can come up and reach the replay.
  meta.down = true;
  restart();
  // Two texts from the first start plus the one dropped attempt.
  EXPECT_EQ(meta.sent_texts().size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_NE(log_text().find("WhatsApp Cloud saved reply not delivered: Could not reach Meta."), std::string::npos);

  meta.down = false;
  restart();
  EXPECT_EQ(meta.sent_texts().size(), 3u) << "no start sends a stored reply twice";
}

TEST_F(WhatsAppCloudRun, AReplyWhoseTaskStillRunsIsNotReplayed) {
  ASSERT_TRUE(outbox_put(state.store, kConn, "wamid.busy", std::string(kAna), "In flight").ok());
  std::vector<test_support::SentText> replayed;
  // Records what the replay would send instead of sending it, so an empty list proves that the row
  // was passed over.
  ReplySend send = [&](std::string target, std::string text) -> Task<SendResult> {
    replayed.push_back({target, text});
    co_return SendResult();
  };
  // A task of an earlier pass holds the key while its send waits.
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied, which the coroutine's function object needs when it is handed
  // on; a plain std::future can only be moved.
  auto released = release->get_future().share();
  // Polls with an awaited sleep instead of blocking on the future, which would hold a runtime
  // thread for as long as the send is pending.
  ReplySend slow = [released](std::string, std::string) -> Task<SendResult> {
    while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
    co_return SendResult();
  };
  InboundMessage m{.sender_id = std::string(kAna), .sender_name = "Ana", .chat_key = std::string(kAna), .text = "hi"};
  runtime.spawn(answer_platform_message(state, conn, "wamid.busy", m, slow), "slow reply");
  // The replay must not begin before the task has registered its key, or it would find the row
  // unclaimed and send it.
  ASSERT_TRUE(test::eventually([&] { return platform_reply_running(state, kConn, "wamid.busy"); }, 10s));
  run_on(runtime, replay_stored_replies(state, std::string(kConn), send, "saved reply not delivered: {}"));
  EXPECT_TRUE(replayed.empty());
  // Skipping leaves the row in place, because it still belongs to the running task.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
  release->set_value();
  // The count is read as soon as the key is free, so the task has to delete its row before it
  // gives up the key.
  ASSERT_TRUE(test::eventually([&] { return !platform_reply_running(state, kConn, "wamid.busy"); }, 10s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

}  // namespace
}  // namespace qv::channels
