// A googlechat connection on the real inbound server against Google's sign-in, signing keys
// and Chat API, all served under their real host names from loopback over TLS with a test
// authority: the events' bearer tokens minted here with a real RSA key, the claims rules of
// both audience modes, the events read, and replies posted into their thread.
#include <gtest/gtest.h>

#include <mutex>

#include "app/channels/googlechat/chat.h"
#include "app/channels/googlechat/token.h"
#include "app/channels/lifecycle.h"
#include "tests/channels/channel_fixture.h"
#include "tests/channels/webhooks/signing_key.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"

namespace qv::channels {
using namespace googlechat;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;
using test_support::SigningKey;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kTunnel = "https://chat-tunnel.example";

const SigningKey& google_key() {
  static SigningKey* k = new SigningKey;
  return *k;
}

Json address_claims(std::string aud) {
  return Json{{"iss", "https://accounts.google.com"}, {"aud", aud}, {"email", "chat@system.gserviceaccount.com"},
              {"email_verified", true}, {"exp", kNow + 3600}};
}

TEST(GoogleChatClaims, EachModeAcceptsOnlyItsIssuerAudienceAndEmail) {
  const GoogleChatAudience project = GoogleChatProject{"123456789012"};
  const GoogleChatAudience address = GoogleChatAddresses{{"https://x.example/hooks/a/b"}};
  const Json good = address_claims("https://x.example/hooks/a/b");
  auto with = [&](const char* key, Json value) {
    Json c = good;
    if (value.is_null()) c.erase(key);
    else c[key] = value;
    return c;
  };
  struct Case {
    const char* name;
    Json claims;
    const GoogleChatAudience* audience;
    std::optional<std::string> wrong;
  } cases[] = {
      {"address", good, &address, std::nullopt},
      {"bare issuer", with("iss", "accounts.google.com"), &address, std::nullopt},
      {"aud in an array", with("aud", Json::array({"other", "https://x.example/hooks/a/b"})), &address, std::nullopt},
      {"email_verified as text", with("email_verified", "true"), &address, std::nullopt},
      {"email_verified absent", with("email_verified", nullptr), &address, std::nullopt},
      {"email_verified false", with("email_verified", false), &address, "email"},
      {"email_verified yes", with("email_verified", "yes"), &address, "email"},
      {"another email", with("email", "bot@x.example"), &address, "email"},
      {"another issuer", with("iss", "https://evil.example"), &address, "issuer"},
      {"another address", with("aud", "https://x.example/hooks/a/b/more"), &address, "audience"},
      {"an address token in project mode", good, &project, "issuer"},
      {"project", Json{{"iss", "chat@system.gserviceaccount.com"}, {"aud", "123456789012"}}, &project, std::nullopt},
      {"another project", Json{{"iss", "chat@system.gserviceaccount.com"}, {"aud", "999"}}, &project, "audience"},
  };
  for (const auto& c : cases) EXPECT_EQ(googlechat_verify_token(c.claims, *c.audience), c.wrong) << c.name;
}

TEST(GoogleChatEvents, OnlyAddressedHumanMessagesWithTextAreTaken) {
  const Json room = {{"name", "spaces/AAA"}, {"spaceType", "SPACE"}};
  const Json dm = {{"name", "spaces/DDD"}, {"spaceType", "DIRECT_MESSAGE"}};
  const Json human = {{"name", "users/1"}, {"displayName", " Ana "}, {"type", "HUMAN"}};
  const Json mention = Json::array({{{"type", "USER_MENTION"}, {"userMention", {{"user", {{"type", "BOT"}}}}}}});
  auto event = [&](Json space, Json message) {
    message["sender"] = human;
    if (!message.contains("name")) message["name"] = "spaces/x/messages/m1";
    return Json{{"type", "MESSAGE"}, {"space", space}, {"message", message}, {"eventTime", "2027-01-15T08:00:00Z"}};
  };
  struct Case {
    const char* name;
    Json event;
    std::optional<std::string> chat, text;
  } cases[] = {
      {"dm", event(dm, {{"text", "hi"}, {"thread", {{"name", "spaces/DDD/threads/T"}}}}), "spaces/DDD", "hi"},
      {"room without mention", event(room, {{"text", "hi"}}), std::nullopt, std::nullopt},
      {"room with mention in thread", event(room, {{"text", "@Quon hi"}, {"argumentText", " hi "}, {"annotations", mention},
                                                   {"thread", {{"name", "spaces/AAA/threads/T1"}}}}),
       "spaces/AAA/threads/T1", "hi"},
      {"thread of another space", event(room, {{"argumentText", "   "}, {"text", "hello"}, {"slashCommand", {{"id", 1}}},
                                               {"thread", {{"name", "spaces/BBB/threads/T1"}}}}),
       "spaces/AAA", "hello"},
      {"blank", event(dm, {{"text", "  "}}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = googlechat_parse_event(c.event, 5);
    EXPECT_EQ(got ? std::optional(got->chat) : std::nullopt, c.chat) << c.name;
    EXPECT_EQ(got ? std::optional(got->text) : std::nullopt, c.text) << c.name;
  }
  Json from_bot = event(dm, {{"text", "hi"}});
  from_bot["message"]["sender"]["type"] = "BOT";
  EXPECT_FALSE(googlechat_parse_event(from_bot, 5));
  auto timed = googlechat_parse_event(event(dm, {{"text", "hi"}}), 5);
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->time, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(timed->sender_name, "Ana");
}

// Google: the token endpoint, the two key sets and the Chat API.
struct GooglePeer {
  explicit GooglePeer(test::TestCa& ca) {
    auto served = test::serve_hosts(ca, {"oauth2.googleapis.com", "www.googleapis.com", "chat.googleapis.com"},
                                    [this](const test::RawRequest& r) { return handle(r); });
    server = std::move(served.server);
    access.options = std::move(served.options);
    access.keys = &keys;
  }
  test::RawReply handle(const test::RawRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/token") {
      ++sign_ins;
      return test::RawReply::text(200, Json{{"access_token", "ya29." + std::to_string(sign_ins)}, {"expires_in", 3600}}.dump());
    }
    if (r.target.starts_with("/oauth2/v3/certs") || r.target.starts_with("/service_accounts/"))
      return test::RawReply::text(200, Json{{"keys", Json::array({google_key().jwk("g1")})}}.dump());
    posts.push_back(r);
    if (post_status != 200) return test::RawReply::text(post_status, R"({"error":{"message":"no"}})");
    return test::RawReply::text(200, R"({"name":"spaces/AAA/messages/out"})");
  }
  std::vector<test::RawRequest> chat_posts() {
    std::lock_guard lock(mu);
    return posts;
  }
  std::unique_ptr<test::RawHttpServer> server;
  GoogleChatAccess access;
  JwksCache keys;
  std::mutex mu;
  int sign_ins = 0;
  int post_status = 200;  // what a post is answered with
  std::vector<test::RawRequest> posts;
};

std::string key_file(const std::string& email, const std::string& pem) {
  return Json{{"type", "service_account"}, {"client_email", email}, {"private_key_id", "k1"}, {"private_key", pem}}.dump();
}

TEST(GoogleChatToken, AnotherKeyOfTheSameAccountSignsInItself) {
  test::TestCa ca;
  GooglePeer google(ca);
  AsyncRuntime runtime{1, 1};
  AccessTokenCache tokens;
  SigningKey second;
  auto token = [&](std::string pem) {
    ChannelSettings settings{"googlechat", OrderedJson::object(), {{"service_account", key_file("bot@x.example", pem)}}};
    auto got = run_on(runtime, googlechat_token(settings, tokens, google.access.options));
    return got ? *got : got.error().message;
  };
  EXPECT_EQ(token(google_key().private_pem()), "ya29.1");
  EXPECT_EQ(token(google_key().private_pem()), "ya29.1");
  // A key pasted wrong is found out, not covered by the other connection's token.
  EXPECT_EQ(token("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n"),
            "The private key is not a PKCS#8 RSA key.");
  EXPECT_EQ(token(second.private_pem()), "ya29.2");
  runtime.shutdown(5s);
}

class GoogleChatRun : public test_support::ChannelFixture {
 protected:
  GoogleChatRun() : google(ca) {
    state.ingress.set_port_override(0);
    EXPECT_TRUE(state.runner_catalogue.add("googlechat", framed_runner(googlechat_frame(), googlechat_run(google.access))).ok());
    allow("users/1", "owner");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "service_account",
                                     key_file("bot@quon.iam.example", google_key().private_pem()))
                    .ok());
    conn = connection("googlechat", Json{{"public_url", std::string(kTunnel)}}.dump());
  }
  ~GoogleChatRun() override {
    state.ingress.remove_route(kConn);
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
  std::string start() {
    start_channel(state, kConn);
    EXPECT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Listening"; }, 20s));
    auto shown = state.display.get(kConn);
    return shown && shown->endpoint ? *shown->endpoint : std::string();
  }
  std::string local(std::string shown) {
    auto listening = state.ingress.listening();
    return shown.replace(0, kTunnel.size(), "http://127.0.0.1:" + std::to_string(listening ? listening->first : 0));
  }
  std::pair<int, std::string> post(const std::string& url, std::string body, std::optional<std::string> token) {
    http::HttpRequest request{.method = "POST", .url = url};
    if (token) request.headers.push_back({"Authorization", "bearer " + *token});
    request.body = std::move(body);
    request.total_timeout = 30s;
    auto r = run_on(runtime, client.send(std::move(request)));
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  static Json message(std::string name, std::string text) {
    return Json{{"type", "MESSAGE"},
                {"space", {{"name", "spaces/AAA"}, {"spaceType", "SPACE"}}},
                {"message",
                 {{"name", name}, {"text", "@Quon " + text}, {"argumentText", text}, {"createTime", "2027-01-15T08:00:00Z"},
                  {"sender", {{"name", "users/1"}, {"displayName", "Ana"}}},
                  {"annotations", Json::array({{{"type", "USER_MENTION"}, {"userMention", {{"user", {{"type", "BOT"}}}}}}})},
                  {"thread", {{"name", "spaces/AAA/threads/T1"}}}}}};
  }

  test::TestCa ca;
  GooglePeer google;
  ChannelConnection conn;
  http::HttpClient client{runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}}};
};

TEST_F(GoogleChatRun, OnlyTokensForThisAddressGetTheirMessageAnsweredInTheThread) {
  const std::string shown = start();
  ASSERT_TRUE(shown.starts_with(std::string(kTunnel) + "/hooks/")) << shown;
  const std::string url = local(shown);
  const std::string body = message("spaces/AAA/messages/m1", "Hello Quon").dump();
  const std::string good = google_key().token(Json{{"alg", "RS256"}, {"kid", "g1"}}, address_claims(shown));

  EXPECT_EQ(post(url, body, std::nullopt), (std::pair{401, std::string("Unauthorized")}));
  EXPECT_NE(log_text().find("Google Chat request refused: missing token"), std::string::npos);
  // Checked before the body: a bad token with a body that is not JSON is still 401.
  EXPECT_EQ(post(url, "not json", "a.b.c").first, 401);
  EXPECT_EQ(post(url, "not json", good), (std::pair{400, std::string("Bad JSON")}));
  // A token for an address that neither the connection nor the request has is refused.
  const auto token_for = [](const std::string& aud) {
    return google_key().token(Json{{"alg", "RS256"}, {"kid", "g1"}}, address_claims(aud));
  };
  EXPECT_EQ(post(url, body, token_for(shown + "/other?x=1")).first, 401);
  EXPECT_EQ(post(url + "/", body, token_for(shown + "/other")).first, 401);
  EXPECT_NE(log_text().find("Google Chat request refused: wrong audience"), std::string::npos);
  EXPECT_TRUE(turns_seen().empty());

  // An app configured with the address and a trailing "/", a path or a query is accepted: the
  // token names the request's full address.
  EXPECT_EQ(post(url + "/", body, token_for(shown + "/")), (std::pair{200, std::string("{}")}));
  EXPECT_EQ(post(url + "/chat?app=1", body, token_for(shown + "/chat?app=1")), (std::pair{200, std::string("{}")}));
  EXPECT_EQ(post(url, body, good), (std::pair{200, std::string("{}")}));  // repeated: not answered again
  ASSERT_TRUE(test::eventually([&] { return google.chat_posts().size() == 1; }, 20s));
  const auto sent = google.chat_posts().at(0);
  EXPECT_EQ(sent.target, "/v1/spaces/AAA/messages?messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD");
  EXPECT_EQ(sent.header("authorization"), "Bearer ya29.1");
  EXPECT_EQ(sent.body, R"({"text":"Hello from Quon.","thread":{"name":"spaces/AAA/threads/T1"}})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(turns_seen().size(), 1u);
}

// A signed request whose body nests too deeply is refused like one that is not JSON, however
// it hides the depth, and starts no turn.
TEST_F(GoogleChatRun, ABodyNestedTooDeeplyIsBadJson) {
  const std::string shown = start();
  const std::string url = local(shown);
  const std::string good = google_key().token(Json{{"alg", "RS256"}, {"kid", "g1"}}, address_claims(shown));
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  std::string in_message = message("spaces/AAA/messages/m2", "Hello").dump();
  in_message.insert(in_message.rfind('}'), R"(,"extra":)" + deep);
  for (const std::string& body : {deep, R"({"type":"MESSAGE","message":)" + deep + "}", in_message}) {
    SCOPED_TRACE(body.substr(0, 30));
    EXPECT_EQ(post(url, body, good), (std::pair{400, std::string("Bad JSON")}));
  }
  EXPECT_EQ(post(url, "not json", good), (std::pair{400, std::string("Bad JSON")}));
  EXPECT_TRUE(turns_seen().empty());
}

TEST(GoogleChatSend, TheChatMustBeASpaceOrAThreadOfOne) {
  test::TestCa ca;
  GooglePeer google(ca);
  AsyncRuntime runtime{1, 1};
  AccessTokenCache tokens;
  ChannelSettings settings{"googlechat", OrderedJson::object(),
                           {{"service_account", key_file("bot@x.example", google_key().private_pem())}}};
  for (const char* chat : {"spaces/AAA/messages/BBB", "spaces/", "rooms/AAA", "spaces/A A"}) {
    auto r = run_on(runtime, googlechat_send(google.access, tokens, settings, chat, "hi"));
    ASSERT_FALSE(r.ok()) << chat;
    EXPECT_EQ(r.error().message, "Google Chat space identifier was invalid.") << chat;
    EXPECT_TRUE(r.error().refused_for_good()) << chat;
  }
  ASSERT_TRUE(run_on(runtime, googlechat_send(google.access, tokens, settings, "spaces/AAA", std::string(4001, 'x'))).ok());
  const auto posts = google.chat_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/v1/spaces/AAA/messages");
  EXPECT_EQ(posts[1].body, R"({"text":"x"})");

  // A refusal says whether it stands: a 4xx other than 408 and 429 does (an app taken out of
  // the space too), Google in trouble or busy does not.
  const struct {
    int status;
    std::string sentence;
    bool for_good;
  } refusals[] = {
      {403, "Google Chat refused the reply (HTTP 403). Is the app still in this space?", true},
      {404, "Google Chat refused the reply (HTTP 404).", true},
      {429, "Google Chat refused the reply (HTTP 429).", false},
      {503, "Google Chat refused the reply (HTTP 503).", false},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.status);
    {
      std::lock_guard lock(google.mu);
      google.post_status = tc.status;
    }
    auto r = run_on(runtime, googlechat_send(google.access, tokens, settings, "spaces/AAA", "hi"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, tc.sentence);
    EXPECT_EQ(r.error().refused_for_good(), tc.for_good);
  }
  runtime.shutdown(5s);
}

}  // namespace
}  // namespace qv::channels
