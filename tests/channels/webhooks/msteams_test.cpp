// An msteams connection on the real inbound server against the Bot Framework: its metadata and
// signing keys, Microsoft sign-in and the connector service, all served under their real host
// names from loopback over TLS with a test authority. Activity tokens are minted here with a
// real RSA key.
#include <gtest/gtest.h>

#include <mutex>

#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/msteams/teams.h"
#include "tests/channels/channel_fixture.h"
#include "tests/channels/webhooks/signing_key.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"

namespace qv::channels {
using namespace msteams;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;
using test_support::SigningKey;

// Requests travel the whole inbound path here: a test mints a token, posts an activity to the
// channel's hook, and reads the outcome from the HTTP status, the log, the turns seen and the
// posts the fake connector recorded. `BotFramework` plays the remote side and hands its addresses
// and key cache to the code under test through `access`. `TeamsRun` joins it to a channel fixture,
// and its tests call `start` first, since that gives them the URL to post to. The tests before it
// call the activity reader, the service address rules and the sender directly, with no inbound
// server.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kAppId = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kTunnel = "https://bot-tunnel.example";
constexpr std::string_view kService = "https://smba.trafficmanager.net/emea/";

// The RSA key is generated on the first call and then shared by the served key set and the minted
// tokens, so signatures verify whichever test runs. It is held by a pointer that is not deleted,
// so no destructor runs at exit while another thread might still use it.
const SigningKey& bot_key() {
  static SigningKey* k = new SigningKey;
  return *k;
}

// The conversation id holds `:`, `;` and `=` so that a reply has to escape it in its path. The
// timestamp is `kNow` plus 123 ms, which lets a test check how the fraction is treated.
Json activity(std::string id, std::string text, std::string conversation_type = "personal") {
  Json a = {{"type", "message"},
            {"id", id},
            {"channelId", "msteams"},
            {"serviceUrl", std::string(kService)},
            {"timestamp", "2027-01-15T08:00:00.123Z"},
            {"from", {{"id", "29:ana"}, {"aadObjectId", "aad-ana"}, {"name", "Ana"}}},
            {"recipient", {{"id", "28:bot"}}},
            {"conversation", {{"id", "a:1;messageid=2"}, {"conversationType", conversation_type}}},
            {"text", text}};
  return a;
}

TEST(TeamsActivities, OnlyMessagesForTheBotWithTextAreTaken) {
  // The activity is taken by value, so each case changes its own copy. Assigning through a JSON
  // pointer creates a member that is absent, which is how `/entities` and `/from/role` get added
  // to an activity that has neither.
  auto with = [](Json a, const char* pointer, Json value) {
    a[Json::json_pointer(pointer)] = value;
    return a;
  };
  // The id equals the activity's `recipient`, which makes this a mention of the bot. The next
  // value names `29:bo`, so a group message that mentions somebody else must still be dropped.
  const Json mention = Json::array({{{"type", "mention"}, {"mentioned", {{"id", "28:bot"}}}}});
  const Json other_mention = Json::array({{{"type", "mention"}, {"mentioned", {{"id", "29:bo"}}}}});
  // `text` is what remains after mentions are cut out, and `nullopt` means the activity is
  // dropped. "Hi <at>Quon</at> there" keeps both spaces around the tag, while the space left at
  // the start of "<at>Quon\nBot</at> word" is trimmed. A message that was nothing but a mention
  // ends up empty and is dropped too.
  struct Case {
    const char* name;
    Json activity;
    std::optional<std::string> text;
  } cases[] = {
      {"personal", activity("1", "Hi <at>Quon</at> there"), "Hi  there"},
      {"only a mention", activity("1", "<at id=\"0\">Quon</at>"), std::nullopt},
      {"a mention then a word", activity("1", "<at>Quon\nBot</at> word"), "word"},
      {"group without mention", with(activity("1", "hi", "groupChat"), "/entities", other_mention), std::nullopt},
      {"group with mention", with(activity("1", "hi", "groupChat"), "/entities", mention), "hi"},
      {"own message", with(activity("1", "hi"), "/from/id", "28:bot"), std::nullopt},
      {"another bot", with(activity("1", "hi"), "/from/role", "bot"), std::nullopt},
      {"typing", with(activity("1", "hi"), "/type", "typing"), std::nullopt},
      {"another channel", with(activity("1", "hi"), "/channelId", "slack"), std::nullopt},
      {"foreign service", with(activity("1", "hi"), "/serviceUrl", "https://evil.example/"), std::nullopt},
      {"no id", with(activity("", "hi"), "/id", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = msteams_read_activity(c.activity, 5);
    EXPECT_EQ(got ? std::optional(got->text) : std::nullopt, c.text) << c.name;
  }
  // Both fallbacks are checked at once: a name of two spaces counts as no name and gives "Teams
  // user", and an empty `aadObjectId` gives way to `from.id`. The time comes from the activity's
  // timestamp cut to whole seconds, not from the 5 passed in.
  auto read = msteams_read_activity(with(with(activity("1", "hi"), "/from/name", "  "), "/from/aadObjectId", ""), 5);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sender_name, "Teams user");
  EXPECT_EQ(read->sender_id, "29:ana");
  EXPECT_EQ(read->time, static_cast<std::uint64_t>(kNow));
}

TEST(TeamsServiceAddresses, OnlyTheConnectorHostsAreTaken) {
  // A base address comes back with a trailing slash, added where it was absent, and with the host
  // spelled as it was given although its case does not matter for the match. A port, a user name,
  // plain http or a longer host that merely starts with the right name gives `nullopt`.
  struct Case {
    const char* url;
    std::optional<std::string> base;
  } cases[] = {
      {"https://smba.trafficmanager.net/emea", "https://smba.trafficmanager.net/emea/"},
      {"https://SMBA.trafficmanager.net/amer/", "https://SMBA.trafficmanager.net/amer/"},
      {"https://smba.infra.gov.teams.microsoft.us/", "https://smba.infra.gov.teams.microsoft.us/"},
      {"https://smba.trafficmanager.net:8443/emea/", std::nullopt},
      {"https://user@smba.trafficmanager.net/emea/", std::nullopt},
      {"http://smba.trafficmanager.net/emea/", std::nullopt},
      {"https://smba.trafficmanager.net.evil.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(msteams_service_base_url(c.url), c.base) << c.url;
  OrderedJson state = OrderedJson::object();
  // This fills the map to its limit with c0 to c499. Writing c7 again must replace its value
  // without pushing anything out, so c0 is still first. The new key then evicts the oldest entry,
  // c0, leaving 500 entries that start at c1.
  for (int i = 0; i < 500; ++i) msteams_record_service(state, "c" + std::to_string(i), "u");
  msteams_record_service(state, "c7", "v");
  EXPECT_EQ(state["service"].size(), 500u);
  EXPECT_EQ(state["service"].begin().key(), "c0");
  msteams_record_service(state, "new", "w");
  EXPECT_EQ(state["service"].size(), 500u);
  EXPECT_EQ(state["service"].begin().key(), "c1");
  EXPECT_EQ(state["service"]["c7"], "v");
}

// The Bot Framework: metadata, keys (endorsed for `endorsed`), sign-in and the connector.
struct BotFramework {
  // The server is started in the constructor body, when all members already exist, because its
  // handler locks `mu` and reads the fields below. `access.keys` points into this same object, so
  // the object has to outlive whatever uses `access`.
  explicit BotFramework(test::TestCa& ca) {
    auto served = test::serve_hosts(ca, {"login.botframework.com", "login.microsoftonline.com", "smba.trafficmanager.net"},
                                    [this](const test::RawRequest& r) { return handle(r); });
    server = std::move(served.server);
    access.options = std::move(served.options);
    access.keys = &keys;
  }
  // Runs for the server while the test thread reads the same fields, hence the lock. Requests are
  // told apart by target alone, and one that matches no metadata, key or sign-in address is
  // recorded as a reply to the connector.
  test::RawReply handle(const test::RawRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/v1/.well-known/openidconfiguration") {
      ++metadata_reads;
      return test::RawReply::text(200, Json{{"issuer", "https://api.botframework.com"}, {"jwks_uri", jwks_uri}}.dump());
    }
    if (r.target == "/v1/.well-known/keys") {
      // The three key ids share one RSA key, so a signature is valid under each of them and the
      // endorsements alone decide: k1 lists msteams, k2 has an empty list, and k3 has no list at
      // all.
      Json k1 = bot_key().jwk("k1");
      k1["endorsements"] = Json::array({"msteams"});
      Json k2 = bot_key().jwk("k2");
      k2["endorsements"] = Json::array();
      return test::RawReply::text(200, Json{{"keys", Json::array({k1, k2, bot_key().jwk("k3")})}}.dump());
    }
    if (r.target.ends_with("/oauth2/v2.0/token")) return test::RawReply::text(200, R"({"access_token":"bf-token","expires_in":3600})");
    // The post is recorded before the status is chosen, so refused replies appear in `posts` too.
    posts.push_back(r);
    if (post_status != 201) return test::RawReply::text(post_status, R"({"error":{"code":"x"}})");
    return test::RawReply::text(201, R"({"id":"out"})");
  }
  std::vector<test::RawRequest> replies() {
    std::lock_guard lock(mu);
    return posts;
  }
  std::unique_ptr<test::RawHttpServer> server;
  TeamsAccess access;
  JwksCache keys;
  std::mutex mu;
  std::vector<test::RawRequest> posts;
  int post_status = 201;  // what the connector answers a reply with
  // A test that changes this does so before `start`, so that the first metadata read already sees
  // the new address.
  std::string jwks_uri = "https://login.botframework.com/v1/.well-known/keys";
  int metadata_reads = 0;
};

// A refusal says whether it stands: an address off Teams' hosts, an empty conversation and a
// 4xx other than 408 and 429 do; a busy or failing connector does not.
TEST(TeamsSend, ARefusalSaysWhetherItStands) {
  test::TestCa ca;
  BotFramework bot(ca);
  AsyncRuntime runtime{1, 1};
  AccessTokenCache tokens;
  const ChannelSettings settings{"msteams", OrderedJson{{"app_id", std::string(kAppId)}},
                                 {{"app_password", "bf-secret"}}};
  // The first two cases set the connector to 201, which would accept a reply, so their refusals
  // must come from `msteams_send` itself. In the others the connector's status decides both the
  // sentence and whether trying again could help.
  const struct {
    std::string service;
    std::string conversation;
    int status;
    std::string sentence;
    bool for_good;
  } cases[] = {
      {"https://teams.evil.example/", "a:1", 201, "This Teams service address is not a Microsoft Teams host.", true},
      {std::string(kService), "", 201, "Teams conversation identifier was invalid.", true},
      {std::string(kService), "a:1", 403, "Teams refused the reply (HTTP 403). Is the bot still installed in this chat?",
       true},
      {std::string(kService), "a:1", 404, "Teams refused the reply (HTTP 404).", true},
      {std::string(kService), "a:1", 429, "Teams refused the reply (HTTP 429).", false},
      {std::string(kService), "a:1", 502, "Teams refused the reply (HTTP 502).", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sentence);
    {
      // The handler reads `post_status` under this mutex. The inner block frees it before the
      // send, because the handler needs the same lock to answer and the send would otherwise wait
      // on it.
      std::lock_guard lock(bot.mu);
      bot.post_status = tc.status;
    }
    auto sent = run_on(runtime, msteams_send(bot.access, tokens, settings, tc.service, tc.conversation, "hi"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, tc.sentence);
    EXPECT_EQ(sent.error().refused_for_good(), tc.for_good);
  }
  runtime.shutdown(5s);
}

class TeamsRun : public test_support::ChannelFixture {
 protected:
  // Port 0 lets the system pick a free port, which `start` reads back later. The channel type, the
  // allowed sender and the secret are all in place before a test can start the connection.
  TeamsRun() : bot(ca) {
    state.ingress.set_port_override(0);
    EXPECT_TRUE(add_msteams_channel(state, bot.access).ok());
    allow("aad-ana", "owner");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "app_password", "bf-secret").ok());
    conn = connection("msteams", Json{{"app_id", std::string(kAppId)}, {"public_url", std::string(kTunnel)}}.dump());
  }
  // The route goes first so no new request comes in, then the running tasks are waited for. They
  // may still use `bot` and its key cache, which are destroyed as soon as this body ends.
  ~TeamsRun() override {
    state.ingress.remove_route(kConn);
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
  std::string start() {
    start_channel(state, kConn);
    EXPECT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Listening"; }, 20s)) << state.status.get(kConn).value_or("");
    auto shown = state.display.get(kConn);
    std::string url = shown && shown->endpoint ? *shown->endpoint : std::string();
    auto listening = state.ingress.listening();
    // The shown endpoint begins with the public tunnel address, which leads nowhere in a test.
    // Just that prefix is swapped for the loopback address and the real port, so the path stays as
    // the channel made it.
    if (url.starts_with(kTunnel)) url.replace(0, kTunnel.size(), "http://127.0.0.1:" + std::to_string(listening ? listening->first : 0));
    return url;
  }
  int post(const std::string& url, const Json& body, std::optional<std::string> authorization) {
    return post_text(url, body.dump(), std::move(authorization));
  }
  int post_text(const std::string& url, std::string body, std::optional<std::string> authorization) {
    http::HttpRequest request{.method = "POST", .url = url};
    if (authorization) request.headers.push_back({"Authorization", *authorization});
    request.body = std::move(body);
    request.total_timeout = 30s;
    auto r = run_on(runtime, client.send(std::move(request)));
    // 0 stands for no answer at all, which matches none of the statuses the tests expect.
    return r ? r->status : 0;
  }
  // The given claims are laid over a valid set, so a test spoils one claim and leaves the rest
  // good. `serviceurl` has no trailing slash while the activity's address has one, so an accepted
  // token also shows that the slash makes no difference.
  static std::string token(std::string kid, Json claims = {}) {
    Json c = {{"iss", "https://api.botframework.com"}, {"aud", std::string(kAppId)}, {"exp", kNow + 600},
              {"serviceurl", std::string(kService).substr(0, kService.size() - 1)}};
    for (auto& [k, v] : claims.items()) c[k] = v;
    return bot_key().token(Json{{"alg", "RS256"}, {"kid", kid}}, c);
  }

  // Declared before `bot` because members are built in this order and `bot` takes the authority in
  // its constructor.
  test::TestCa ca;
  BotFramework bot;
  ChannelConnection conn;
  http::HttpClient client{runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}}};
};

TEST_F(TeamsRun, OnlyEndorsedBotFrameworkTokensGetTheirActivityAnswered) {
  const std::string url = start();
  const Json hello = activity("act-1", "Hello <at>Quon</at>");
  struct Refused {
    std::optional<std::string> authorization;
    const char* reason;
  } refused[] = {
      {std::nullopt, "missing token"},
      {"Basic " + token("k1"), "missing token"},
      {"Bearer " + token("k1", {{"iss", "https://evil.example"}}), "wrong issuer"},
      {"Bearer " + token("k1", {{"aud", "another-app"}}), "wrong audience"},
      {"Bearer " + token("k1", {{"serviceurl", "https://smba.trafficmanager.net/amer"}}), "wrong service URL"},
      {"Bearer " + token("k2"), "key not endorsed for this channel"},
      {"Bearer " + token("k1", {{"exp", kNow - 400}}), "The request token has expired."},
  };
  for (const auto& r : refused) {
    // Each refused post carries the id act-1, the same as the accepted one below. A refusal must
    // therefore not mark the id as seen, or the later post would go unanswered.
    EXPECT_EQ(post(url, hello, r.authorization), 401) << r.reason;
    EXPECT_NE(log_text().find(fmt::format("Teams request refused: {}", r.reason)), std::string::npos) << r.reason;
  }
  EXPECT_TRUE(turns_seen().empty());

  // The scheme's upper case is accepted, whereas the Basic scheme above counted as no token.
  EXPECT_EQ(post(url, hello, "BEARER " + token("k3")), 200);  // a key without endorsements
  EXPECT_EQ(post(url, hello, "Bearer " + token("k1")), 200);  // again: not answered twice
  ASSERT_TRUE(test::eventually([&] { return bot.replies().size() == 1; }, 20s));
  const auto reply = bot.replies().at(0);
  EXPECT_EQ(reply.target, "/emea/v3/conversations/a%3A1%3Bmessageid%3D2/activities");
  EXPECT_EQ(reply.header("authorization"), "Bearer bf-token");
  EXPECT_EQ(reply.body, R"({"type":"message","text":"Hello from Quon.","textFormat":"markdown"})");
  auto stored = load_connection_state(state.store, kConn);
  ASSERT_TRUE(stored);
  // The service address is kept per conversation, under its unescaped id, so a message sent
  // outside a request can find its way back.
  EXPECT_EQ((*stored)["service"], (OrderedJson{{"a:1;messageid=2", std::string(kService)}}));
  // The dispatcher's later message to the conversation goes to the same cloud.
  EXPECT_EQ(msteams_service_url(state, ChannelSettings{"msteams", OrderedJson{{"app_id", std::string(kAppId)}}, {}},
                                "a:1;messageid=2"),
            std::string(kService));
  EXPECT_EQ(turns_seen().size(), 1u);
  // The metadata is read once for all those calls.
  EXPECT_EQ(bot.metadata_reads, 1);
}

// The token is checked before the body is read: a body that is not JSON is refused for its
// token first, and only a caller with a good token hears that it is not JSON.
TEST_F(TeamsRun, TheTokenIsCheckedBeforeTheBody) {
  const std::string url = start();
  const struct {
    std::optional<std::string> authorization;
    int status;
    const char* reason;  // logged, or null
  } cases[] = {
      {std::nullopt, 401, "missing token"},
      {"Bearer " + token("k1", {{"iss", "https://evil.example"}}), 401, "wrong issuer"},
      {"Bearer " + token("k1", {{"aud", "another-app"}}), 401, "wrong audience"},
      {"Bearer " + token("k1", {{"exp", kNow - 400}}), 401, "The request token has expired."},
      {"Bearer " + token("k1"), 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : "a good token");
    // The body is broken in every case, so 400 instead of 401 shows that the token had passed
    // before parsing was tried.
    EXPECT_EQ(post_text(url, "{not json", c.authorization), c.status);
    if (c.reason) {
      EXPECT_NE(log_text().find(fmt::format("Teams request refused: {}", c.reason)), std::string::npos);
    }
  }
  EXPECT_TRUE(turns_seen().empty());
}

TEST_F(TeamsRun, MetadataNamingAPlainHttpKeySetRefusesEveryRequest) {
  // Only the scheme differs from the default address, and the token is otherwise good, so the 401
  // can come from nothing but the plain http key set.
  bot.jwks_uri = "http://login.botframework.com/v1/.well-known/keys";
  const std::string url = start();
  EXPECT_EQ(post(url, activity("act-1", "Hello"), "Bearer " + token("k1")), 401);
  EXPECT_NE(log_text().find("Teams request refused: The Bot Framework metadata names no signing keys."), std::string::npos);
  EXPECT_TRUE(turns_seen().empty());
}

}  // namespace
}  // namespace qv::channels
