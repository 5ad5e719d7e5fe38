// Synology Chat against a loopback NAS: the outgoing-webhook posts the route takes or refuses,
// the turn and its reply posted to the incoming URL (in pieces, with the NAS's refusals in
// words), a stored reply sent again instead of a second turn, the address shown for the LAN,
// and a NAS with a self-signed certificate accepted as it is, also once it renewed it.
#include <gtest/gtest.h>

#include "app/channels/dispatcher.h"
#include "app/channels/outbox.h"
#include "app/channels/secrets.h"
#include "app/channels/synology/nas_client.h"
#include "app/channels/synology/synology.h"
#include "app/channels/web/open_probes.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/http/url.h"
#include "tests/channels/web/web_fixture.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_ca.h"

namespace qv::channels::test_support {
namespace {
using namespace qv::channels::synology;
using namespace qv::channels::web;

using namespace std::chrono_literals;

constexpr std::string_view kOutgoing = "synology-outgoing-token";
// Appended to the loopback server's base URL to make the `incoming_url` secret. The quotes around
// the token stay percent-encoded here, so the stored URL carries them exactly as written.
constexpr std::string_view kIncomingPath = "/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&version=2&token=%22t%22";

// The NAS's incoming URL: it records each reply post and answers as told.
struct Nas {
  // The handler captures `this`, so a Nas has to stay where it was built; its mutex already rules
  // out copying and moving.
  explicit Nas(std::optional<test::RawTls> tls = std::nullopt)
      : server(
            [this](const test::RawRequest& r) {
              // The answer is read under the same lock a test takes to change it, so a test can
              // switch from success to a refusal while the server is running.
              std::lock_guard lock(mu);
              posts.push_back(r);
              return answer;
            },
            std::move(tls)) {}
  // The `payload` JSON of every post, in order.
  std::vector<Json> payloads() {
    std::vector<Json> out;
    for (const auto& r : server.requests()) {
      auto value = query_value(r.body, "payload");
      // A post without a `payload` field adds a null value and one with broken JSON adds a
      // discarded value, instead of throwing or being skipped. Index i here therefore stays index
      // i of `server.requests()`.
      out.push_back(value ? Json::parse(*value, nullptr, false) : Json());
    }
    return out;
  }
  std::mutex mu;
  std::vector<test::RawRequest> posts;
  test::RawReply answer = test::RawReply::text(200, R"({"success":true})");
  // Declared last on purpose: the mutex, the list and the answer exist before the server can call
  // the handler, and the server is destroyed before them. Moved higher up, a late request could
  // touch members already gone.
  test::RawHttpServer server;
};

class SynologyChat : public WebFixture {
 protected:
  // Registers the channel and replaces the sleep of the scripted time: a wait between pieces is
  // recorded and ends at once, so tests can check pauses without spending them. `mu` is the
  // fixture's own lock, not the one inside Nas.
  SynologyChat() {
    EXPECT_TRUE(add_synology_channel(state).ok());
    scripted_time.on_sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      std::lock_guard lock(mu);
      waits.push_back(wait);
      co_return;
    };
  }
  // A connection whose replies go to `nas`; `config` as stored.
  void open(Nas& nas, OrderedJson config = {{"public_url", "https://nas-tunnel.example"}}) {
    // The connection is stored with its config first, then its two secrets under the same id; the
    // secrets never go into the config. Call this before `start()` or `send_hi()`, which work from
    // what is stored.
    connection("synology-chat", config.dump());
    ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", std::string(kOutgoing)).ok());
    ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "incoming_url", nas.server.url(kIncomingPath)).ok());
  }
  // The route's own address on this computer, whatever address is shown.
  int post(std::string body, std::string content_type = "application/x-www-form-urlencoded", std::string query = "",
           std::string method = "POST") {
    // The post goes to a path below the endpoint, so a 204 through this helper also shows that the
    // route takes deeper paths. The table test calls the bare endpoint instead.
    return call(method, endpoint() + "/any/path" + query, std::move(body), {{"Content-Type", content_type}}).status;
  }
  static std::string form(std::vector<std::pair<std::string, std::string>> pairs) {
    std::string out;
    // Values are percent-encoded and keys are not, so keys must be plain words. The pairs
    // user_id=5 and text=x give "user_id=5&text=x", with no separator before the first.
    for (auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + http::percent_encode(v);
    return out;
  }
  std::string post_form(std::string user, std::string text, std::string post_id) {
    // The timestamp is the same for each call, so posts built here are told apart by their
    // `post_id` and not by their time.
    return form({{"token", std::string(kOutgoing)}, {"user_id", user}, {"username", "ana"}, {"text", text},
                 {"post_id", post_id}, {"timestamp", "1700000000"}});
  }
  std::vector<std::chrono::milliseconds> waits;  // guarded by mu
};

TEST_F(SynologyChat, PostsAreCheckedAndAnsweredAtOnce) {
  Nas nas;
  open(nas);
  // 42 and 7 send the two accepted posts that carry text. The accepted posts from user 5 are blank
  // or have no usable text, so two turns and two replies are expected in the end.
  allow("42", "guest");
  allow("7", "guest");
  // The shown address is the configured public host followed by the endpoint's own path from
  // "/hooks/" on; the loopback host and port are dropped.
  EXPECT_EQ(start(), "https://nas-tunnel.example" + endpoint().substr(endpoint().find("/hooks/")));
  // Behind a public address the route serves this computer only.
  EXPECT_FALSE(state.ingress.any_public_route());
  // The user and post ids are JSON numbers here, while a form can only carry them as text. Both
  // kinds must lead to a turn.
  const std::string json_post = OrderedJson{{"token", kOutgoing}, {"user_id", 42}, {"text", "json hi"}, {"post_id", 1001}}.dump();
  struct Case {
    std::string name;
    std::string method, body, content_type, query;
    int status;
  };
  // The token is judged before the fields: the body nested 600 deep yields neither, and gets 401
  // rather than 400. With a right token in the query, the JSON list passes that check and then
  // fails with 400 for its fields. For a repeated key the last value counts. Blank text is
  // acknowledged with 204 but starts no turn.
  const std::vector<Case> cases{
      {"a GET", "GET", "", "text/plain", "", 405},
      {"wrong token", "POST", form({{"token", "nope"}, {"user_id", "5"}, {"text", "x"}}), "application/x-www-form-urlencoded", "", 401},
      {"no token", "POST", form({{"user_id", "5"}, {"text", "x"}}), "application/x-www-form-urlencoded", "", 401},
      {"minus user", "POST", form({{"token", std::string(kOutgoing)}, {"user_id", "-5"}, {"text", "x"}}),
       "application/x-www-form-urlencoded", "", 400},
      {"letter user", "POST", form({{"token", std::string(kOutgoing)}, {"user_id", "5a"}, {"text", "x"}}),
       "application/x-www-form-urlencoded", "", 400},
      {"token in the query", "POST", form({{"user_id", "7"}, {"text", "query hi"}, {"post_id", "p-q"}}),
       "application/x-www-form-urlencoded", "?token=" + std::string(kOutgoing), 204},
      {"JSON body", "POST", json_post, "application/json", "", 204},
      // The token of a JSON body is read as the post's other fields are.
      {"JSON token a number", "POST", R"({"token":5,"user_id":5,"text":""})", "application/json", "", 401},
      {"JSON token repeated, the last wrong", "POST",
       fmt::format(R"({{"token":"{}","user_id":5,"text":"","token":"nope"}})", kOutgoing), "application/json", "", 401},
      {"JSON token repeated, the last right", "POST",
       fmt::format(R"({{"token":"nope","user_id":5,"text":"","token":"{}"}})", kOutgoing), "application/json", "", 204},
      {"JSON token nested", "POST", fmt::format(R"({{"x":{{"token":"{}"}},"user_id":5,"text":""}})", kOutgoing),
       "application/json", "", 401},
      {"JSON token a list, the query's", "POST", R"({"token":["x"],"user_id":5,"text":""})", "application/json",
       "?token=" + std::string(kOutgoing), 204},
      {"JSON list, the query's token", "POST", R"([{"user_id":5}])", "application/json",
       "?token=" + std::string(kOutgoing), 400},
      {"JSON too deep is no JSON", "POST",
       fmt::format(R"({{"token":"{}","user_id":5,"x":{}{}}})", kOutgoing, std::string(600, '['), std::string(600, ']')),
       "application/json", "", 401},
      {"blank text", "POST", post_form("5", "   ", "p-blank"), "application/x-www-form-urlencoded", "", 204},
      // Only a number of 0 or more stands for its digits: a negative one is no field.
      {"JSON text a negative number", "POST", fmt::format(R"({{"token":"{}","user_id":5,"text":-3}})", kOutgoing),
       "application/json", "", 204},
      {"JSON user a negative number", "POST", fmt::format(R"({{"token":"{}","user_id":-5,"text":"x"}})", kOutgoing),
       "application/json", "", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Answer a = call(tc.method, endpoint() + tc.query, tc.body, {{"Content-Type", tc.content_type}});
    EXPECT_EQ(a.status, tc.status);
    const std::map<int, std::string> bodies{{405, "Synology Chat posts here."},
                                            {401, R"({"error":"invalid token"})"},
                                            {400, R"({"error":"user_id and text are required"})"},
                                            {204, ""}};
    // The body is fixed by the status alone. `at` throws on a status the map lacks, so a new case
    // with another status needs its entry here too.
    EXPECT_EQ(a.body, bodies.at(tc.status));
  }
  // The posts are answered before their turns are done, so the replies have to be waited for.
  // Stopping here on failure also protects the `front()` call below from an empty list.
  ASSERT_TRUE(test::eventually([&] { return nas.server.requests().size() == 2; }));
  std::vector<std::string> texts;
  for (const auto& t : turns_seen()) texts.push_back(t.text);
  // The two turns come from separate posts and may run in either order, so the texts are sorted
  // and the users gathered in a set before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"json hi", "query hi"}));
  std::set<std::string> users;
  for (const Json& p : nas.payloads()) {
    EXPECT_EQ(p["text"], "Hello from Quon.");
    users.insert(p["user_ids"].dump());
  }
  // User 7 came as form text and still goes out as the number 7, the same shape as 42, which was a
  // JSON number.
  EXPECT_EQ(users, (std::set<std::string>{"[42]", "[7]"}));
  const test::RawRequest reply = nas.server.requests().front();
  EXPECT_EQ(reply.method, "POST");
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/x-www-form-urlencoded");
  // The NAS can have the reply before its outbox row is removed, so the empty table is waited for
  // instead of checked once.
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }));
}

TEST_F(SynologyChat, TheTriggerWordIsTakenOffAndARepeatedPostRunsOnce) {
  Nas nas;
  open(nas);
  start();
  allow("9", "guest");
  // With the trigger word "hey", the first text becomes "there" once its leading blanks are gone.
  // "Hey there" stays whole, since the match minds case. "hey" alone leaves nothing and runs no
  // turn. The last post repeats the id t-1, so it is answered 204 and dropped.
  const struct {
    std::string text, post_id;
  } posts[] = {{"  hey there", "t-1"}, {"Hey there", "t-2"}, {"hey", "t-3"}, {"hey there", "t-1"}};
  for (const auto& p : posts) {
    std::string body = post_form("9", p.text, p.post_id) + "&trigger_word=hey";
    EXPECT_EQ(post(body), 204) << p.text;
  }
  // Without a post id the user and the time name the post.
  const std::string untimed = form({{"token", std::string(kOutgoing)}, {"user_id", "9"}, {"text", "same"}, {"timestamp", "77"}});
  EXPECT_EQ(post(untimed), 204);
  EXPECT_EQ(post(untimed), 204);
  ASSERT_TRUE(test::eventually([&] { return nas.server.requests().size() == 3; }));
  std::vector<std::string> texts;
  for (const auto& t : turns_seen()) texts.push_back(t.text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Hey there", "same", "there"}));
  // The same post id on another connection is a post of its own.
  constexpr std::string_view kOther = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // `admit` gives true the first time it sees a pair of connection and post id, and false after
  // that. The id t-1 was already used on the fixture's connection, so true here shows that the
  // connection is part of the key.
  EXPECT_TRUE(synology_seen_posts(state).admit(kOther, "t-1"));
  EXPECT_FALSE(synology_seen_posts(state).admit(kOther, "t-1"));
}

TEST(SynologyPostFields, AJsonNumberCountsOnlyWhenItIsNotNegative) {
  // Zero is the lowest number that counts and reads as "0". A fraction such as 1.5 is no field,
  // just as -3 is none, and a string passes as it stands.
  const OrderedJson body = parse_ordered_json_or_discarded(R"({"text":-3,"user_id":42,"post_id":0,"timestamp":1.5,"username":"bo"})");
  EXPECT_EQ(synology_post_field(&body, "", "text"), std::nullopt);
  EXPECT_EQ(synology_post_field(&body, "", "user_id"), "42");
  EXPECT_EQ(synology_post_field(&body, "", "post_id"), "0");
  EXPECT_EQ(synology_post_field(&body, "", "timestamp"), std::nullopt);
  EXPECT_EQ(synology_post_field(&body, "", "username"), "bo");
  // Parsing stores 42 as an unsigned number, while a value built from `std::int64_t` is kept as
  // signed. Both kinds must read the same, so the sign has to be judged by value and not by the
  // stored type.
  const OrderedJson built{{"text", -3}, {"user_id", std::int64_t{7}}};
  EXPECT_EQ(synology_post_field(&built, "", "text"), std::nullopt);
  EXPECT_EQ(synology_post_field(&built, "", "user_id"), "7");
  // Two optionals are nested: the outer one is set when the body is a JSON object, the inner one
  // when that object has a usable token. Here the object is there and its token -5 is not.
  const auto negative = synology_json_token(R"({"token":-5})");
  ASSERT_TRUE(negative.has_value()) << "a JSON object";
  EXPECT_EQ(*negative, std::nullopt);
  EXPECT_EQ(synology_json_token(R"({"token":5})"), std::optional<std::optional<std::string>>("5"));
}

TEST(SynologySeenPosts, EachChannelStateKeepsItsOwnList) {
  ChannelsState first;
  ChannelsState second;
  EXPECT_TRUE(synology_seen_posts(first).admit("c1", "t-1"));
  EXPECT_FALSE(synology_seen_posts(first).admit("c1", "t-1"));
  EXPECT_TRUE(synology_seen_posts(second).admit("c1", "t-1")) << "another program's state has seen nothing";
}

TEST_F(SynologyChat, RepliesArePostedInPiecesAndRefusalsAreWorded) {
  Nas nas;
  open(nas);
  ChannelSettings settings = load_channel_secrets(state.credentials(), kConn, "synology-chat", OrderedJson::object());
  bool stands = false;  // whether the last refusal stands for good
  // Returns an empty string on success and the refusal's words otherwise. `stands` is overwritten
  // on each call, so it has to be read before the next send.
  const auto send = [&](std::string target, std::string text) {
    auto r = run_on(runtime, synology_send(state, settings, std::move(target), std::move(text)));
    stands = !r && r.error().refused_for_good();
    return r ? std::string() : r.error().message;
  };
  // What the rest of the program addresses to a chat goes out the same way.
  ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), "44", "From the desktop")).ok());
  ASSERT_EQ(nas.payloads().size(), 1u);
  EXPECT_EQ(nas.payloads()[0], Json({{"text", "From the desktop"}, {"user_ids", {44}}}));
  std::string long_text;
  // The 4500 characters take 6750 bytes, since "é" is two bytes in UTF-8. Pieces are measured in
  // characters: 2000, 2000 and 500. Counting bytes would give other lengths and could cut an "é"
  // in half.
  for (int i = 0; i < 4500; ++i) long_text += (i % 2 == 0) ? "é" : "x";
  EXPECT_EQ(send("+12", long_text), "");
  auto payloads = nas.payloads();
  // The message sent from the desktop is still first in the list and is dropped, so that indexes 0
  // to 2 are the three pieces.
  payloads.erase(payloads.begin());
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(utf8_length(payloads[0]["text"].get<std::string>()), 2000u);
  EXPECT_EQ(utf8_length(payloads[1]["text"].get<std::string>()), 2000u);
  EXPECT_EQ(utf8_length(payloads[2]["text"].get<std::string>()), 500u);
  EXPECT_EQ(payloads[0]["user_ids"], Json::array({12}));
  {
    std::lock_guard lock(mu);
    // Three pieces have two gaps, so there are two waits and none after the last piece.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{600ms, 600ms}));
  }
  // An empty text counts as sent but posts nothing: the total stays at 4, one desktop message and
  // three pieces.
  EXPECT_EQ(send("5", ""), "");
  EXPECT_EQ(nas.server.requests().size(), 4u);

  // The NAS's error code is worded when it is 117 and left out when it is -1. Of these refusals,
  // 404 stands for good, while 502 and a refusal under HTTP 200 do not. An answer that is not
  // JSON, or whose `success` is the text "no", is no refusal, so those sends succeed.
  const struct {
    test::RawReply answer;
    std::string target;
    std::string expected;
    bool for_good = false;  // by the NAS's HTTP status
  } cases[] = {
      {test::RawReply::text(200, R"({"success":false,"error":{"code":117}})"), "5",
       "Synology Chat refused the reply (HTTP 200, error 117)."},
      {test::RawReply::text(502, "<html>Bad gateway</html>"), "5", "Synology Chat refused the reply (HTTP 502)."},
      {test::RawReply::text(404, "<html>Not found</html>"), "5", "Synology Chat refused the reply (HTTP 404).", true},
      {test::RawReply::text(200, R"({"success":false,"error":{"code":-1}})"), "5",
       "Synology Chat refused the reply (HTTP 200)."},
      {test::RawReply::text(200, "not json"), "ana", ""},
      {test::RawReply::text(200, R"({"success":"no"})"), "-5", ""},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lock(nas.mu);
      nas.answer = tc.answer;
    }
    EXPECT_EQ(send(tc.target, "hi"), tc.expected) << tc.target;
    EXPECT_EQ(stands, tc.for_good) << tc.expected;
    // The targets "ana" and "-5" are no user numbers, so their payloads must go without
    // `user_ids`. For target "5" this line checks nothing.
    EXPECT_FALSE(nas.payloads().back().contains("user_ids") && tc.target != "5") << tc.target;
  }
  // A NAS that cannot be reached.
  const int closed = test::free_loopback_port();
  settings.secrets["incoming_url"] = fmt::format("http://127.0.0.1:{}{}", closed, kIncomingPath);
  EXPECT_EQ(send("5", "hi"), "Could not reach the Synology NAS.");
}

TEST_F(SynologyChat, AStoredReplyIsSentAgainInsteadOfASecondTurn) {
  Nas nas;
  open(nas);
  // The key is "syno:" followed by the post id, which is how the post p-stored below finds this
  // reply. The stored chat 31 becomes the `user_ids` of the resent message.
  ASSERT_TRUE(outbox_put(state.store, kConn, "syno:p-stored", "31", "The reply from before.").ok());
  start();
  EXPECT_EQ(post(post_form("31", "Are you there?", "p-stored")), 204);
  ASSERT_TRUE(test::eventually([&] { return nas.server.requests().size() == 1; }));
  EXPECT_EQ(nas.payloads()[0], Json({{"text", "The reply from before."}, {"user_ids", {31}}}));
  EXPECT_TRUE(turns_seen().empty());
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }));

  // A reply the NAS refused stays stored for the post's next delivery.
  {
    std::lock_guard lock(nas.mu);
    nas.answer = test::RawReply::text(503, "busy");
  }
  allow("32", "guest");
  EXPECT_EQ(post(post_form("32", "Hello", "p-refused")), 204);
  // The status shows that the failed send has been dealt with; after it, the outbox row is checked
  // once and must still be there.
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Synology Chat refused the reply (HTTP 503)."; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='syno:p-refused'"), 1);
  EXPECT_NE(log_text().find("Synology Chat reply failed: Synology Chat refused the reply (HTTP 503)."), std::string::npos);
}

TEST_F(SynologyChat, WithoutAPublicAddressTheLanAddressIsShown) {
  const struct {
    std::string url;
    std::optional<std::string> host;
  } hosts[] = {
      {"https://admin:pw@nas.local:5001/webapi/entry.cgi?api=x", "nas.local"},
      {"https://user@[fd00::5]:5001/x", "fd00::5"},
      {"http://10.0.0.4?token=a", "10.0.0.4"},
      {"https://a@b@c.example", "c.example"},
      {"ftp://nas.local/", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& tc : hosts) EXPECT_EQ(url_host(tc.url), tc.host) << tc.url;
  // Just the host is exchanged; the port 47390 and the path stay, since the same listener serves
  // the LAN address.
  EXPECT_EQ(synology_webhook_address("http://127.0.0.1:47390/hooks/a/b", "192.168.1.20"),
            "http://192.168.1.20:47390/hooks/a/b");
  EXPECT_EQ(run_on(runtime, local_lan_address("127.0.0.1", 80)), std::nullopt);

  // A NAS on this computer's loopback leaves the address unknown, and the route is open.
  Nas nas;
  // The empty config has no `public_url`, which is what makes the route public here, in contrast
  // to the first test, where it served this computer alone.
  open(nas, OrderedJson::object());
  const std::string shown =
      start("Listening · this computer's network address is unknown; use its IP in place of 127.0.0.1");
  EXPECT_EQ(shown, endpoint());
  EXPECT_TRUE(state.ingress.any_public_route());
  // An incoming URL without a host leaves the person to put the address in.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "incoming_url",
                                   "https:///webapi/entry.cgi?api=SYNO.Chat.External&token=a")
                  .ok());
  start("Listening · use this computer's IP in place of 127.0.0.1");
}

// A NAS with a certificate no authority vouches for: with the toggle on, whatever certificate
// it shows is accepted, also a renewed one, and the start never asks the NAS; without the
// toggle the certificate is checked and the reply cannot go.
class SelfSignedNas : public SynologyChat {
 protected:
  // The order of these three members matters: the certificate is issued by the authority, and the
  // server is built from the certificate and its key.
  test::TestCa authority{"NAS's own"};
  test::TestCertificate certificate = authority.issue({"nas.local"});
  Nas nas{test::RawTls{certificate.cert_pem, certificate.key_pem}};

  std::string send_hi() {
    // Config and secrets are loaded afresh for each send, so the toggle is taken from the stored
    // connection. One must exist, because the lookup is dereferenced unchecked.
    ChannelSettings settings = load_channel_secrets(state.credentials(), kConn, "synology-chat",
                                                    (*find_channel_connection(state, kConn))->config);
    auto r = run_on(runtime, synology_send(state, std::move(settings), "5", "hi"));
    return r ? std::string() : r.error().message;
  }
};

TEST_F(SelfSignedNas, WithTheToggleAnyCertificateTheNasShowsIsAccepted) {
  open(nas, {{"self_signed", true}, {"public_url", "https://nas-tunnel.example"}});
  start();
  EXPECT_TRUE(nas.server.requests().empty()) << "the start asks the NAS nothing";
  EXPECT_EQ(send_hi(), "");
  ASSERT_EQ(nas.payloads().size(), 1u);
  EXPECT_EQ(nas.payloads()[0]["text"], "hi");
  // The NAS renews its own certificate: the next reply goes all the same.
  test::TestCa renewed_by("NAS's own, renewed");
  const test::TestCertificate renewed = renewed_by.issue({"nas.local"});
  // The new certificate comes from another authority and not just with a new date, so accepting it
  // cannot rest on the old issuer.
  nas.server.renew_certificate(test::RawTls{renewed.cert_pem, renewed.key_pem});
  EXPECT_EQ(send_hi(), "");
  EXPECT_EQ(nas.payloads().size(), 2u);
  auto kept = load_connection_state(state.store, kConn);
  // No certificate may be remembered in the connection's state; a remembered one would no longer
  // match after a renewal. Having no state at all passes too.
  EXPECT_FALSE(kept && kept->is_object() && kept->contains("certificate")) << (kept ? kept->dump() : "");
}

// The start needs nothing of the NAS: one that does not answer leaves the connection
// listening, and its reply fails only when it is sent.
TEST_F(SelfSignedNas, ANasThatDoesNotAnswerAtStartLeavesTheConnectionListening) {
  // `open` is not used here because it would store the address of the running NAS; the secrets are
  // written by hand with a port nobody listens on.
  const int closed = test::free_loopback_port();
  connection("synology-chat", OrderedJson({{"self_signed", true}, {"public_url", "https://nas-tunnel.example"}}).dump());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", std::string(kOutgoing)).ok());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "incoming_url",
                                   fmt::format("https://127.0.0.1:{}{}", closed, kIncomingPath))
                  .ok());
  EXPECT_FALSE(start().empty());
  EXPECT_EQ(send_hi(), "Could not reach the Synology NAS.");
}

TEST_F(SelfSignedNas, WithoutTheToggleTheCertificateIsChecked) {
  open(nas, {{"self_signed", false}, {"public_url", "https://nas-tunnel.example"}});
  start();
  EXPECT_EQ(send_hi(), "Could not reach the Synology NAS.");
  // The TLS handshake fails before any HTTP request is sent, so the server records nothing and the
  // reply's text never leaves.
  EXPECT_TRUE(nas.server.requests().empty());
}

TEST_F(SelfSignedNas, TheCheckOnSaveReadsTheUserListOfASelfSignedNas) {
  // The settings are built in memory with no stored connection, as the check takes what it needs
  // from its argument.
  ChannelSettings settings{.provider = "synology-chat", .config = {{"self_signed", true}}};
  settings.secrets = {{"token", "out"}, {"incoming_url", nas.server.url(kIncomingPath)}};
  auto checked = run_on(runtime, check_synology_chat_settings(settings));
  EXPECT_TRUE(checked.ok()) << checked.error().message;
  ASSERT_EQ(nas.server.requests().size(), 1u);
  // The check reads with GET, while replies are sent with POST, so saving puts no message in a
  // chat. The default answer holds no user list and is still accepted.
  EXPECT_EQ(nas.server.requests()[0].method, "GET");
  settings.config = {{"self_signed", false}};
  EXPECT_EQ(run_on(runtime, check_synology_chat_settings(settings)).error().message,
            "Could not reach the Synology NAS. Check the incoming URL, and the certificate toggle for a self-signed NAS.");
}

}  // namespace
}  // namespace qv::channels::test_support
