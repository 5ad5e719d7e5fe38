// A msgraph-webhook connection on the real inbound server against Microsoft Graph and its
// sign-in, both served under their real host names from loopback over TLS with a test
// authority. Graph's peer calls the connection's address with a validation token before it
// grants a subscription, as Graph does, so the request loop must answer while the
// subscription is being made. The wall clock and the renewal waits are the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/async/stop_signal.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/msgraph/webhook.h"
#include "app/core/time_text.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/fake_time.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"
#include "tests/support/sign_in_peers.h"

namespace qv::channels {
using namespace msgraph;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

// 2027-01-15T08:00:00Z in Unix seconds, as the text checks below confirm. The fake clock counts
// milliseconds and so starts at a thousand times this.
constexpr std::int64_t kStart = 1'800'000'000;
constexpr std::string_view kTunnel = "https://tunnel.example";

// The delay is three quarters of the time left, rounded down, with 60 seconds as the floor. 1801
// gives 1350.75 and so 1350; 81 gives 60.75 and so 60; 70 would give 52 and is raised to 60, as is
// a lifetime that ended 30 seconds ago.
TEST(GraphRenewal, ThreeQuartersOfWhatIsLeftAndNeverUnderAMinute) {
  struct Case {
    std::string_view resource;
    std::int64_t left;  // of the granted lifetime, at the moment it is granted
    std::uint64_t delay;
  } cases[] = {
      {"/chats/19:abc/messages", 3300, 2475},
      {"/Chats/19:abc/messages", 3300, 2475},
      {"/users/u1/chats/getAllMessages", 3300, 2475},
      {"/teams/t1/channels/c1/messages", 3300, 2475},
      {"/users/ana@contoso.com/mailFolders/inbox/messages", 172800, 129600},
      {"", 1800, 1350},
      {"", 1801, 1350},
      {"", 81, 60},
      {"", 70, 60},
      {"", -30, 60},
  };
  for (const auto& c : cases) {
    // Rows with a resource also check the lifetime asked for it: 3300 seconds for chat and channel
    // messages, whatever the case of the path, and 172800 for mail. Rows without one only try the
    // delay.
    if (!c.resource.empty()) {
      EXPECT_EQ(graph_lifetime(c.resource), static_cast<std::uint64_t>(c.left)) << c.resource;
    }
    // The function takes the moment of expiry, not the time left, so the row's seconds are added
    // to kStart first.
    EXPECT_EQ(graph_renewal_delay(static_cast<std::uint64_t>(kStart + c.left), kStart), c.delay) << c.left;
  }
}

TEST(GraphTexts, MailChatAndOtherItemsBecomeTheCompanionsText) {
  // 3300 seconds are 55 minutes, hence 08:55. When reading, the offset is taken off (10:00 at
  // +02:00 is 08:00 UTC) and the fraction dropped; a text without the T, the seconds and a zone
  // gives nullopt.
  EXPECT_EQ(rfc3339_utc(kStart + 3300), "2027-01-15T08:55:00Z");
  EXPECT_EQ(rfc3339_unix("2027-01-15T08:00:00Z"), kStart);
  EXPECT_EQ(rfc3339_unix("2027-01-15T10:00:00.1234567+02:00"), kStart);
  EXPECT_EQ(rfc3339_unix("2027-01-15 08:20"), std::nullopt);

  // Entities are decoded once only: "&amp;lt;" becomes "&lt;" and not "<". The four empty divs
  // must shrink to one blank line, and <br/> makes a single line break.
  const Json html = {{"contentType", "HTML"},
                     {"content", "<p>First &amp;lt; line</p><div></div><div></div><div></div><div></div><p>Second<br/>line</p>"}};
  // A nullopt text means the item is not passed on: drafts, system events, messages from an app
  // and chats with a blank body. Mail without a body still counts and ends after its subject line,
  // and an item of no known kind is given as its indented JSON under its path.
  struct Case {
    const char* name;
    Json item;
    std::optional<std::string> text;
  } cases[] = {
      {"mail", {{"subject", " Hi "}, {"from", {{"emailAddress", {{"name", "Ana"}, {"address", "ana@x.example"}}}}},
                {"body", html}},
       "New email from Ana <ana@x.example>\nSubject: Hi\n\nFirst &lt; line\n\nSecond\nline"},
      {"mail without sender", {{"@odata.type", "#microsoft.graph.message"}, {"body", {{"content", " text "}}}},
       "New email from an unknown sender\nSubject: \n\ntext"},
      {"mail name only", {{"subject", "S"}, {"from", {{"emailAddress", {{"name", "Ana"}}}}}}, "New email from Ana\nSubject: S"},
      {"draft", {{"subject", "S"}, {"isDraft", true}}, std::nullopt},
      {"chat", {{"messageType", "message"}, {"from", {{"user", {{"displayName", "Bo"}}}}}, {"body", {{"content", "yo"}}}},
       "New Teams message from Bo:\n\nyo"},
      {"chat without user", {{"messageType", "message"}, {"from", {{"application", nullptr}}}, {"body", {{"content", "x"}}}},
       "New Teams message from someone:\n\nx"},
      {"chat from an app", {{"messageType", "message"}, {"from", {{"application", {{"id", "a"}}}}}, {"body", {{"content", "x"}}}},
       std::nullopt},
      {"system event", {{"messageType", "systemEventMessage"}, {"body", {{"content", "x"}}}}, std::nullopt},
      {"empty chat", {{"messageType", "message"}, {"body", {{"content", "  "}}}}, std::nullopt},
      {"other", {{"id", "e1"}}, "Microsoft Graph reported a new item at me/events/e1:\n\n{\n  \"id\": \"e1\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_item_text(c.item, "me/events/e1"), c.text) << c.name;
  // Bodies are cut at 6000 characters and the ellipsis comes on top of that, so 7000 become 6000
  // and the mark.
  const std::string long_text(7000, 'x');
  EXPECT_EQ(graph_body_text(Json{{"body", {{"content", long_text}}}}), std::string(6000, 'x') + "\u2026");
}

// Graph and its sign-in. Creating a subscription first calls the notification address with a
// validation token (turned to the loopback address of the inbound server) and grants it only
// when the token comes back.
struct GraphPeer {
  // The options that come with the server go into access, which the fixture hands to the channel,
  // so the channel's calls to the real host names end up here. The handler keeps this object's
  // address, so the peer must stay where it was built.
  explicit GraphPeer(test::TestCa& ca) {
    auto served = test::serve_hosts(ca, {"graph.microsoft.com", "login.microsoftonline.com"},
                                    [this](const test::RawRequest& r) { return handle(r); });
    server = std::move(served.server);
    access.options = std::move(served.options);
  }
  test::RawReply handle(const test::RawRequest& r) {
    // Token requests return before anything is recorded. The tests compare exact call counts, and
    // a sign-in would upset them.
    if (r.target.find("/oauth2/v2.0/token") != std::string::npos)
      return test::RawReply::text(200, R"({"access_token":"graph-token","expires_in":3600})");
    std::unique_lock lock(mu);
    calls.push_back(r);
    if (r.method == "POST" && r.target == "/v1.0/subscriptions") {
      const Json body = Json::parse(r.body, nullptr, false);
      std::string url = body.value("notificationUrl", "");
      url.replace(0, kTunnel.size(), local_base());
      // Released for the call back into the inbound server, so graph_calls() and other requests
      // are not held up until the token returns.
      lock.unlock();
      const std::string answer = test::http_get_raw(url + "?validationToken=abc%20def");
      lock.lock();
      // The answer is the raw response with its headers, so the body is compared as its last seven
      // characters, "abc def" with %20 decoded. The size check keeps substr from throwing on a
      // shorter or empty answer.
      validated = answer.size() >= 7 && answer.substr(answer.size() - 7) == "abc def";
      if (!validated) return test::RawReply::text(400, R"({"error":{"message":"validation failed"}})");
      // Ids count up from sub-1, and a refused validation uses none up. A test can thus tell a new
      // subscription from a renewed one by its id.
      return test::RawReply::text(201, Json{{"id", "sub-" + std::to_string(++created)}}.dump());
    }
    if (r.method == "PATCH") {
      // Each lost renewal uses up one count and answers 404, as if Graph no longer knew the
      // subscription. Once the count is zero, renewals succeed again.
      if (renewals_lost > 0) {
        --renewals_lost;
        return test::RawReply::text(404, R"({"error":{"message":"gone"}})");
      }
      return test::RawReply::text(200, "{}");
    }
    // Serves the same item for any message id of this user. Everything not matched so far gets the
    // 404 below, a DELETE included.
    if (r.method == "GET" && r.target.starts_with("/v1.0/users/ana/messages/")) return test::RawReply::text(200, item.dump());
    return test::RawReply::text(404, R"({"error":{"message":"unknown"}})");
  }
  std::vector<test::RawRequest> graph_calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::unique_ptr<test::RawHttpServer> server;
  GraphAccess access;
  std::mutex mu;
  std::vector<test::RawRequest> calls;
  // A function and not a text, because the port is known only once the inbound server listens. It
  // is asked at the time of each call.
  std::function<std::string()> local_base;
  int created = 0;
  bool validated = false;
  int renewals_lost = 0;
  Json item = {{"subject", "Hi"},
               {"receivedDateTime", "2027-01-15T08:20:00Z"},
               {"from", {{"emailAddress", {{"name", "Ana"}, {"address", "ana@x.example"}}}}},
               {"body", {{"contentType", "text"}, {"content", "Hello there"}}}};
};

class GraphRun : public test_support::ChannelFixture {
 protected:
  // The peer's access gets its clock before the channel is registered with it, so expiry times are
  // reckoned from the fake clock and not from the real one.
  GraphRun() : graph(ca) {
    state.ingress.set_port_override(0);
    graph.access.time = &clock;
    graph.local_base = [this] { return "http://127.0.0.1:" + std::to_string(port()); };
    EXPECT_TRUE(add_msgraph_channel(state, graph.access).ok());
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "client_secret", "s3cret").ok());
    // Each renewal wait moves the clock on by what it waits; the third never ends.
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      std::size_t seen = 0;
      {
        std::lock_guard lock(mu);
        // Recorded before the wait parks or moves the clock. Three recorded waits therefore tell a
        // test that the creation and both renewals are behind it and that the run now stands
        // still.
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        seen = waits.size();
      }
      // The count comes from waits, so a test that clears the vector gets two moving waits again
      // before the next one parks. The lock is already given up here, as the parked wait may last
      // until the fixture ends.
      if (seen >= 3) co_await forever.wait();
      else clock.set_unix_ms(clock.unix_ms() + 1000 * std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
  }
  // The order matters: the connection is switched off first, and only then is the parked wait let
  // go, so a woken runner does not start another pass. The last check waits for all tasks to end,
  // because they use the clock, the peer and this fixture, which are destroyed right after.
  ~GraphRun() override {
    state.ingress.remove_route(kConn);
    // A runner in its back-off finds the connection off when the wait ends.
    auto db = state.store.open();
    EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
    forever.request();
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
  // Each test calls this before start_channel, or before it works with the connection's stored
  // state. Only the resource and the public address differ between tests.
  void make(std::string resource, std::string public_url = std::string(kTunnel)) {
    conn = connection("msgraph-webhook", Json{{"tenant_id", "contoso.onmicrosoft.com"},
                                              {"client_id", "11111111-2222-3333-4444-555555555555"},
                                              {"resource", resource},
                                              {"public_url", public_url}}
                                             .dump());
  }
  // Gives 0 while the server is not listening yet.
  int port() const {
    auto listening = state.ingress.listening();
    return listening ? listening->first : 0;
  }
  std::string status() { return state.status.get(kConn).value_or(""); }
  std::vector<std::int64_t> waits_seen() {
    std::lock_guard lock(mu);
    return waits;
  }
  // The subscription as the store holds it, read anew at each call, and nullopt when there is no
  // stored state.
  std::optional<GraphSubscription> stored() {
    auto s = load_connection_state(state.store, kConn);
    return s ? graph_subscription_state(*s) : std::nullopt;
  }
  // The address shown to the user, with the tunnel turned into the loopback server as the peer
  // does it. Empty while no endpoint is shown.
  std::string local_endpoint() {
    auto shown = state.display.get(kConn);
    std::string url = shown && shown->endpoint ? *shown->endpoint : std::string();
    if (url.starts_with(kTunnel)) url.replace(0, kTunnel.size(), graph.local_base());
    return url;
  }

  test::TestCa ca;
  GraphPeer graph;
  test::FakeTime clock{kStart * 1000};
  StopSignal forever;
  std::vector<std::int64_t> waits;  // guarded by mu
  ChannelConnection conn;
};

// On the fake clock: created at 0 to last until 3300, renewal lost at 2475 and sub-2 made there,
// that one renewed at 4950, then parked in the third wait.
TEST_F(GraphRun, AChatSubscriptionIsRenewedAt2475AndRecreatedWhenGraphLostIt) {
  graph.renewals_lost = 1;
  make("chats/19:abc/messages");
  start_channel(state, kConn);
  // Created; the renewal refused with 404, so created again; that one renewed; then waiting.
  ASSERT_TRUE(test::eventually([&] { return waits_seen().size() == 3; }, 30s)) << status();
  EXPECT_EQ(waits_seen(), (std::vector<std::int64_t>{2475, 2475, 2475}));
  EXPECT_TRUE(graph.validated);
  EXPECT_EQ(status(), "Listening");
  auto calls = graph.graph_calls();
  // Two creations and two renewals. The validation calls go to the inbound server, not to Graph,
  // and so do not count.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer graph-token");
  // The stored "_session" secret is the client state sent to Graph, 64 characters long. The body
  // below must carry this same value.
  const auto secret = read_channel_secret(state.credentials(), kConn, "_session");
  ASSERT_TRUE(secret && secret->size() == 64);
  const auto endpoint = state.display.get(kConn)->endpoint.value_or("");
  // Compared as text, so the order of the members counts too and the expected body has to be
  // ordered JSON. The resource was entered without its leading slash and is sent with one.
  EXPECT_EQ(calls[0].body, dump_json(OrderedJson{{"changeType", "created"},
                                                 {"notificationUrl", endpoint},
                                                 {"resource", "/chats/19:abc/messages"},
                                                 {"expirationDateTime", rfc3339_utc(kStart + 3300)},
                                                 {"clientState", *secret},
                                                 {"latestSupportedTlsVersion", "v1_2"}}));
  EXPECT_EQ(calls[1].method, "PATCH");
  EXPECT_EQ(calls[1].target, "/v1.0/subscriptions/sub-1");
  // The new expiry is counted from the moment of renewal and not from the old expiry: 2475 seconds
  // in, plus 3300.
  EXPECT_EQ(calls[1].body, dump_json(OrderedJson{{"expirationDateTime", rfc3339_utc(kStart + 2475 + 3300)}}));
  EXPECT_EQ(calls[2].method, "POST");
  EXPECT_EQ(calls[3].method, "PATCH");
  EXPECT_EQ(calls[3].target, "/v1.0/subscriptions/sub-2");
  // What is stored follows the last renewal: 2 * 2475 + 3300 is 8250 seconds after kStart, under
  // the id of the second creation.
  EXPECT_EQ(stored(), (GraphSubscription{"sub-2", kStart + 2 * 2475 + 3300, endpoint, "/chats/19:abc/messages"}));
}

TEST_F(GraphRun, AMailSubscriptionIsRenewedAt129600AndNewMailReachesTheCompanion) {
  make("/users/ana/mailFolders/inbox/messages");
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return waits_seen().size() == 3; }, 30s)) << status();
  // Three quarters of mail's 172800 seconds.
  EXPECT_EQ(waits_seen(), (std::vector<std::int64_t>{129600, 129600, 129600}));
  const auto calls = graph.graph_calls();
  // One creation and two renewals of the same subscription, since no renewal is lost here.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "PATCH");
  EXPECT_EQ(calls[2].method, "PATCH");
  EXPECT_EQ(stored()->id, "sub-1");
  EXPECT_EQ(stored()->expires, static_cast<std::uint64_t>(kStart + 2 * 129600 + 172800));
  EXPECT_NE(state.display.get(kConn)->note.value_or("").find("Replies stay in the companion's Quonvelli thread"),
            std::string::npos);

  const std::string url = local_endpoint();
  const std::string secret = *read_channel_secret(state.credentials(), kConn, "_session");
  // Sends the notification straight to the inbound server under the path of the shown address, and
  // gives back the status line only.
  auto post = [&](const Json& body) {
    const std::string answer = test::raw_exchange(
        port(),
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    url.substr(url.find("/hooks/")), body.dump().size(), body.dump()));
    return answer.substr(0, answer.find("\r\n"));
  };
  // By default a good notification of message m1; each call below spoils one part of it.
  auto note = [&](std::string state_text, std::string change = "created", std::string sub = "sub-1") {
    return Json{{"subscriptionId", sub}, {"clientState", state_text}, {"changeType", change},
                {"resource", "/users/ana/messages/m1"}};
  };
  // No entry has the right client state, so the whole request is refused.
  EXPECT_EQ(post(Json{{"value", Json::array({note(std::string(64, 'a'))})}}), "HTTP/1.1 403 Forbidden");
  // With the right client state the answer is 202 even for another kind of change or another
  // subscription's id: the 403 depends on the client state alone.
  EXPECT_EQ(post(Json{{"value", Json::array({note(secret, "updated"), note(secret, "created", "sub-old")})}}),
            "HTTP/1.1 202 Accepted");
  EXPECT_EQ(post(Json{{"nope", 1}}), "HTTP/1.1 400 Bad Request");
  // One entry with the right client state is enough for 202, even next to a wrong one. This is the
  // request that leads to the turn awaited below.
  EXPECT_EQ(post(Json{{"value", Json::array({note(std::string(64, 'a')), note(secret)})}}), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(post(Json{{"value", Json::array({note(secret)})}}), "HTTP/1.1 202 Accepted");  // again: no second turn
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 1; }, 20s));
  EXPECT_NE(turns_seen()[0].text.find("New email from Ana <ana@x.example>\nSubject: Hi\n\nHello there"), std::string::npos);
  // The wait above ends as soon as the first turn is there, so a second one from the repeated
  // notification gets a moment to show up before the count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_NE(log_text().find("Microsoft Graph turn answered; the reply stays in the companion's thread"), std::string::npos);
}

// A notification nested too deeply is refused as unreadable before its client state is
// looked at, also when a valid notification hides the depth in a member of its own.
TEST_F(GraphRun, ANotificationNestedTooDeeplyIsABadRequest) {
  make("/users/ana/mailFolders/inbox/messages");
  start_channel(state, kConn);
  // Waits until the run is parked, so the number of Graph calls can no longer change through
  // renewals.
  ASSERT_TRUE(test::eventually([&] { return waits_seen().size() == 3; }, 30s)) << status();
  const std::string url = local_endpoint();
  const std::string secret = *read_channel_secret(state.credentials(), kConn, "_session");
  auto post = [&](const std::string& body) {
    const std::string answer = test::raw_exchange(
        port(),
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    url.substr(url.find("/hooks/")), body.size(), body));
    return answer.substr(0, answer.find("\r\n"));
  };
  // 200,000 arrays inside each other: well-formed JSON that only its depth can get refused.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  std::string hidden = Json{{"subscriptionId", "sub-1"}, {"clientState", secret}, {"changeType", "created"},
                            {"resource", "/users/ana/messages/m1"}}
                           .dump();
  // Put in just before the closing brace, so the notification stays valid and gains one more
  // member, "extra", with the deep value.
  hidden.insert(hidden.size() - 1, R"(,"extra":)" + deep);
  // The first body is deep in the list itself, the second inside a notification that carries the
  // right secret. A 400 for the second as well shows that the depth counts before the client
  // state, which would have earned a 202.
  for (const std::string& body : {R"({"value":[)" + deep + "]}", R"({"value":[)" + hidden + "]}"}) {
    SCOPED_TRACE(body.substr(0, 30));
    EXPECT_EQ(post(body), "HTTP/1.1 400 Bad Request");
  }
  // Refused before anything was spawned.
  EXPECT_TRUE(turns_seen().empty());
  // The three are the creation and the two renewals; reading a notified item would have been a
  // fourth.
  EXPECT_EQ(graph.graph_calls().size(), 3u);
}

TEST_F(GraphRun, ASubscriptionOfAnEarlierPassIsRenewedAndOneForAnotherAddressReplaced) {
  make("/users/ana/mailFolders/inbox/messages");
  ChannelSettings settings;
  settings.config = OrderedJson{{"public_url", std::string(kTunnel)}};
  // Asks for the address the same way a run would show it, so the subscription saved next counts
  // as made for this address. With 100 seconds left on the fake clock it is still alive and can be
  // renewed.
  const auto endpoint = connection_endpoint(state.ingress, kConn, settings);
  ASSERT_TRUE(endpoint.ok());
  ASSERT_TRUE(graph_save_subscription(state.store, kConn,
                                      {"sub-old", kStart + 100, *endpoint, "/users/ana/mailFolders/inbox/messages"})
                  .ok());
  // Loads the state and adds to it, so the subscription saved just before stays in. The "seen"
  // list is there to show, further down, that renewing leaves the rest of the state alone.
  ASSERT_TRUE(save_connection_state(state.store, kConn, [&] {
                auto s = load_connection_state(state.store, kConn);
                OrderedJson v = *s;
                v["seen"] = OrderedJson::array({"kept"});
                return v;
              }()).ok());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return waits_seen().size() == 3; }, 30s)) << status();
  auto calls = graph.graph_calls();
  ASSERT_FALSE(calls.empty());
  // A renewal as the very first call means that the stored subscription was taken up and none was
  // created.
  EXPECT_EQ(calls[0].method, "PATCH");
  EXPECT_EQ(calls[0].target, "/v1.0/subscriptions/sub-old");
  EXPECT_EQ(stored()->id, "sub-old");
  EXPECT_EQ(load_connection_state(state.store, kConn)->at("seen"), OrderedJson::array({"kept"}));

  // The same subscription, but made for another address: deleted at Graph and made anew.
  state.ingress.remove_route(kConn);
  // The first run must have ended before the state is changed under it, or it could still write
  // its own subscription over the new one.
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  ASSERT_TRUE(graph_save_subscription(state.store, kConn, {"sub-old", kStart, "https://old.example/hooks/x", "/users/ana/mailFolders/inbox/messages"}).ok());
  {
    std::lock_guard lock(mu);
    // Gives the second run a fresh count, so its first wait does not park at once as a fourth.
    waits.clear();
  }
  {
    std::lock_guard lock(graph.mu);
    graph.calls.clear();
  }
  start_channel(state, kConn);
  // The first run only renewed, so the peer has granted nothing yet and the new subscription is
  // its sub-1.
  ASSERT_TRUE(test::eventually([&] { return stored() && stored()->id == "sub-1"; }, 30s)) << status();
  calls = graph.graph_calls();
  // At least two, because renewals of the new subscription may already follow while the test reads
  // the list.
  ASSERT_GE(calls.size(), 2u);
  // The peer answers this DELETE with 404, and the creation comes all the same: a subscription
  // that cannot be deleted does not hold up its replacement.
  EXPECT_EQ(calls[0].method, "DELETE");
  EXPECT_EQ(calls[0].target, "/v1.0/subscriptions/sub-old");
  EXPECT_EQ(calls[1].method, "POST");
}

TEST_F(GraphRun, AnHttpAddressStopsTheStartWithTheHttpsSentence) {
  make("/users/ana/mailFolders/inbox/messages", "http://tunnel.example");
  start_channel(state, kConn);
  // The first recorded wait here is no renewal but the pause after the failed start, so the status
  // is already set when it shows up.
  ASSERT_TRUE(test::eventually([&] { return !waits_seen().empty(); }, 20s));
  EXPECT_EQ(status(), "Microsoft Graph only calls https:// addresses. Enter an https:// Public URL.");
  // The address is turned down before Graph is asked for anything.
  EXPECT_TRUE(graph.graph_calls().empty());
}

}  // namespace
}  // namespace qv::channels
