// Browser sign-ins of saved connections against oidc-provider over HTTPS: dynamic client
// registration, PKCE S256 (the provider requires it), the loopback callback and the stored
// token, with a fake browser that keeps cookies and follows every redirect. Also the
// authorization URL's form, the refusals before anything is registered, a second sign-in,
// registration answers a scripted TLS peer gives, the kept redirect port of a registered
// client and a failing client-credentials sign-in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/async/runtime.h"
#include "app/async/sockets.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/connectors/oauth_sign_in.h"
#include "app/core/random.h"
#include "app/http/url.h"
#include "app/platform/process.h"
#include "tests/connectors/entries.h"
#include "tests/support/node_tls_peer.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/sign_in_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::connectors::oauth {
namespace {

using namespace std::chrono_literals;

// Starts the coroutine on the runtime's threads and blocks the calling thread until it ends; an
// exception thrown inside comes out of get(). Call it from the test thread, since a runtime thread
// blocked here could not help to run the task.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

OAuthNetwork loopback_network(const qv::test::TestCa& ca) {
  OAuthNetwork network;
  network.resolve = [](std::string host, int) -> Task<Result<std::vector<std::string>>> {
    if (host == "auth.test") co_return std::vector<std::string>{"127.0.0.1"};
    co_return fail("unknown host");
  };
  network.allow_loopback = true;
  network.client.proxy = platform::SystemProxy{};
  network.client.test.extra_trust_pem = ca.cert_pem();
  return network;
}

// Has no client id, so a sign-in with these settings must register one at /reg first. Tests that
// want no registration set `client_id` themselves.
Config code_settings(const std::string& origin) {
  Config c;
  c.authorization_url = origin + "/auth";
  c.token_url = origin + "/token";
  c.registration_url = origin + "/reg";
  c.scopes = {"openid"};
  c.grant = "authorization_code";
  c.token_auth = "none";
  c.issuer = origin;
  return c;
}

ApiConnection connection_with(Config config) {
  ApiConnection c;
  c.id = random_hex(16);
  c.name = "Tasks";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com/v1";
  c.enabled = true;
  c.document = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{}})");
  c.auth = "oauth";
  c.oauth = std::move(config);
  return c;
}

// An address that does not parse gives an empty map, and a repeated name keeps its last value.
// Callers read with at(), so a missing pair throws and fails the test.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto parsed = http::parse_web_url(url);
  if (!parsed) return out;
  for (auto& [k, v] : qv::test::parse_form(parsed->query)) out[k] = v;
  return out;
}

struct Rig;

// The rig's browser: it records each address and, when the rig has a script, follows it.
class RigBrowser final : public SignInBrowser {
 public:
  explicit RigBrowser(Rig& rig) : rig_(rig) {}
  // Defined below Rig, because the body needs the complete type.
  void open(const std::string& url) const override;

 private:
  // Not owned. The rig holds this browser as a member and passes itself in, so the reference is
  // good as long as the rig stays where it is.
  Rig& rig_;
};

// What one sign-in needs, held together. services() hands out pointers into the rig, so it must
// outlive the sign-ins it starts. `mu` guards `opened` and `followers`, which the browser fills
// while a sign-in runs.
struct Rig {
  qv::test::TempAppDirs dirs;
  AsyncRuntime rt{2};
  qv::test::TestCa ca;
  test::ListedCredentials l;
  qv::test::RecordingSink events;
  qv::test::TempDir browser;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::thread> followers;
  std::string browser_script;  // empty: the browser only records the address
  RigBrowser opener{*this};

  // Runs before the members are destroyed: a std::thread destroyed while still joinable ends the
  // process, and curl may still be writing into the `browser` folder.
  ~Rig() {
    for (auto& t : followers) t.join();
  }

  // A browser made of curl: cookies kept, every redirect followed, the last page written.
  void follow_with_curl(int port) {
    // Setting this path is what turns the recording browser into one that follows addresses, so
    // call this before login(). The peer has to be running already, as its port is written into
    // the script.
    browser_script = (browser.path() / "browser").string();
    // `exec` replaces the shell with curl, so waiting for the child means waiting for curl itself.
    // The stream is a temporary and closes at the end of the statement, before the script is made
    // executable.
    std::ofstream(browser_script) << "#!/bin/sh\n"
                                  << "touch '" << (browser.path() / "jar").string() << "'\n"
                                  << "exec curl -s -L --max-redirs 20 --cacert '" << (browser.path() / "ca.pem").string()
                                  << "' --resolve auth.test:" << port << ":127.0.0.1 -c '"
                                  << (browser.path() / "jar").string() << "' -b '" << (browser.path() / "jar").string()
                                  << "' -o '" << (browser.path() / "page").string() << "' \"$1\"\n";
    std::ofstream(browser.path() / "ca.pem") << ca.cert_pem();
    std::filesystem::permissions(browser_script, std::filesystem::perms::owner_all);
  }
  std::string page() const {
    std::ifstream in(browser.path() / "page");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Each call builds a new bundle, but all of them point to the same runtime, store, event sink
  // and browser, so several sign-ins in one test share their state.
  SignInServices services() {
    SignInServices s;
    s.store = l.credentials;
    s.runtime = &rt;
    s.events = &events;
    s.network = loopback_network(ca);
    s.browser = &opener;
    return s;
  }
  void opened_in_browser(const std::string& url) {
    std::lock_guard lock(mu);
    opened.push_back(url);
    if (browser_script.empty()) return;
    // Curl ends after the callback has answered it, so waiting for it in open() would hold up the
    // sign-in that has to serve that callback. The thread gets copies of the script path and the
    // address and touches nothing in the rig.
    followers.emplace_back([script = browser_script, url] {
      platform::SpawnOptions options;
      options.argv = {script, url};
      options.out = platform::Stdio::null;
      options.err = platform::Stdio::null;
      if (auto child = platform::spawn_process(options)) (*child)->wait();
    });
  }
  // For a browser sign-in this returns once the address has been opened, not when the user is
  // done; wait_for_changes tells when it ended. A client-credentials sign-in has already ended
  // when it returns.
  Result<void> login(const ApiConnection& c) { return run(rt, connector_oauth_login(c.id, services())); }
  std::string last_opened() {
    std::lock_guard lock(mu);
    return opened.empty() ? std::string() : opened.back();
  }
  // The end of a sign-in sends two events. Counting just the one with the "settings:" prefix gives
  // one per ended sign-in. The sink's own mutex is taken because events can arrive from the
  // runtime's threads.
  std::size_t changes() {
    std::lock_guard lock(events.mu);
    return std::count_if(events.events.begin(), events.events.end(),
                         [](const auto& e) { return e.first == "settings:connectors-changed"; });
  }
  // Gives up after 1000 x 20 ms, about 20 seconds, and then answers false.
  bool wait_for_changes(std::size_t n) {
    for (int i = 0; i < 1000 && changes() < n; ++i) std::this_thread::sleep_for(20ms);
    return changes() >= n;
  }
  // Hands the connection back so that a test can build, save and keep it in one expression, with
  // the kept value equal to the row.
  ApiConnection save(ApiConnection c) {
    EXPECT_TRUE(write_connection_row(c).ok());
    return c;
  }
};

void RigBrowser::open(const std::string& url) const { rig_.opened_in_browser(url); }

TEST(OAuthSignIn, TheAuthorizationUrlCarriesItsPairsInOrder) {
  const AuthorizationRequest request{"app", "http://127.0.0.1:5000/oauth/callback", "st", "ch"};
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> scopes;
    std::string resource;
    std::string url;
  };
  // The part all three addresses share. The redirect address is itself a query value, so its ":"
  // and "/" appear as %3A and %2F.
  const std::string pairs =
      "response_type=code&client_id=app&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%2Fcallback";
  const std::vector<Case> cases = {
      {"two scopes in one pair", "https://auth.test/authorize", {"read", "write all"}, "",
       "https://auth.test/authorize?" + pairs + "&scope=read+write+all&state=st&code_challenge=ch&code_challenge_method=S256"},
      {"no scopes and a resource", "https://auth.test/authorize", {}, "https://api.test/mcp",
       "https://auth.test/authorize?" + pairs +
           "&scope=&state=st&code_challenge=ch&code_challenge_method=S256&resource=https%3A%2F%2Fapi.test%2Fmcp"},
      {"the endpoint's own query first", "https://auth.test/authorize?tenant=a", {"read"}, "",
       "https://auth.test/authorize?tenant=a&" + pairs + "&scope=read&state=st&code_challenge=ch&code_challenge_method=S256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds just the three settings that vary here. The client id in the address is the request's,
    // since this config has none.
    Config config;
    config.authorization_url = c.endpoint;
    config.scopes = c.scopes;
    config.resource = c.resource;
    auto url = authorization_url(config, request);
    ASSERT_TRUE(url.ok()) << url.error().message;
    // Compared as a whole string, so the order counts as well. In the first case the scopes "read"
    // and "write all" are joined with a space and each space becomes "+", giving
    // scope=read+write+all.
    EXPECT_EQ(*url, c.url);
  }
  Config plain;
  plain.authorization_url = "http://auth.test/authorize";
  EXPECT_FALSE(authorization_url(plain, request).ok()) << "only https endpoints";

  // The settings use short names for the way a client authenticates at the token endpoint;
  // registration must send the standard names to the provider.
  for (const auto& [auth, method] : std::vector<std::pair<std::string, std::string>>{
           {"basic", "client_secret_basic"}, {"body", "client_secret_post"}, {"none", "none"}}) {
    Config registering;
    registering.token_auth = auth;
    EXPECT_EQ(registration_body(registering, "http://127.0.0.1:5000/oauth/callback")["token_endpoint_auth_method"], method);
  }

  const std::string token = random_url_token();
  // 32 bytes take 43 characters in base64url without padding: 256 bits at 6 bits each is 42.7,
  // rounded up. The next check would also catch a "=" left at the end.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

TEST(OAuthSignIn, ARegisteredClientSignsInThroughTheBrowserWithPkce) {
  Rig rig;
  qv::test::NodeTlsPeer oidc(rig.ca, "oidc_sign_in_server.mjs", {"auth.test"});
  ASSERT_NE(oidc.port(), 0) << oidc.log();
  rig.follow_with_curl(oidc.port());
  const ApiConnection c = rig.save(connection_with(code_settings(oidc.url("auth.test"))));
  auto started = rig.login(c);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Success above means just that the browser was opened. The credential and the last error are
  // worth reading once this end has been announced.
  ASSERT_TRUE(rig.wait_for_changes(1)) << oidc.log();
  EXPECT_EQ(last_sign_in_error(c.id), std::nullopt);
  EXPECT_FALSE(sign_in_running(c.id));
  EXPECT_NE(rig.page().find("data-state=\"done\""), std::string::npos) << rig.page().substr(0, 300);

  // The address the browser was given is the test's view of the registered client. The settings
  // had no client id, so the one in this query came from the provider, and the stored credential
  // must hold the same id and redirect address.
  const auto query = query_of(rig.last_opened());
  EXPECT_EQ(query.at("code_challenge_method"), "S256");
  EXPECT_EQ(query.at("scope"), "openid");
  auto stored = load_stored_credential(rig.l.credentials, c.id, *c.oauth);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_FALSE(stored->access.empty());
  EXPECT_EQ(stored->client_id, query.at("client_id"));
  EXPECT_FALSE(stored->client_id.empty());
  EXPECT_EQ(stored->redirect_uri, query.at("redirect_uri"));
  auto redirect = http::parse_web_url(stored->redirect_uri);
  ASSERT_TRUE(redirect && redirect->port);
  // The listener's real port has to be in the redirect address; a 0, which asks the system to
  // choose, would lead the browser nowhere.
  EXPECT_NE(*redirect->port, 0);
  EXPECT_EQ(redirect->host, "127.0.0.1");
}

TEST(OAuthSignIn, RefusalsComeBeforeAnySignInIsRegistered) {
  Rig rig;
  const std::string origin = "https://auth.test";
  ApiConnection disabled = connection_with(code_settings(origin));
  disabled.enabled = false;
  ApiConnection no_settings = connection_with(code_settings(origin));
  no_settings.oauth.reset();
  Config unusable = code_settings(origin);
  // With neither a client id nor a registration address there is no way to get a client. The row
  // can still be saved, so the refusal has to come from the login.
  unusable.registration_url.clear();
  ApiConnection invalid = connection_with(unusable);
  ApiConnection busy = connection_with(code_settings(origin));
  for (auto* c : {&disabled, &no_settings, &invalid, &busy}) rig.save(*c);
  // Held until the test ends, which keeps `busy` under change during its case. The other
  // connections have their own ids and are not affected.
  auto change = begin_credential_change(busy.id);
  ASSERT_TRUE(change.ok());
  struct Case {
    const char* name;
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an id", "nope", "Invalid connector identifier."},
      {"no such connection", random_hex(16), "This connection no longer exists."},
      {"disabled", disabled.id, std::string(kConnectionChanged)},
      {"no OAuth settings", no_settings.id, "Configure OAuth first."},
      {"settings that do not validate", invalid.id, "Enter an OAuth client ID or a registration URL."},
      {"a save under way", busy.id,
       "This connection's credentials are already being updated. Try again after saving finishes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = run(rig.rt, connector_oauth_login(c.id, rig.services()));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, c.error);
    // A refused start must leave no registration behind, or the next try would be told that the
    // connection is already signing in.
    EXPECT_FALSE(sign_in_running(c.id));
  }
  EXPECT_TRUE(rig.opened.empty());
}

TEST(OAuthSignIn, ASecondSignInWaitsForTheFirstToBeCancelled) {
  Rig rig;
  Config config = code_settings("https://auth.test");
  // A preset client id means no registration request, so no server is needed. The rig has no
  // browser script either, so the first sign-in just waits for a redirect that never comes.
  config.client_id = "app";
  const ApiConnection c = rig.save(connection_with(config));
  ASSERT_TRUE(rig.login(c).ok());
  const auto first = query_of(rig.last_opened());
  auto redirect = http::parse_web_url(first.at("redirect_uri"));
  ASSERT_TRUE(redirect && redirect->port);
  EXPECT_NE(*redirect->port, 0) << "the port the system chose";
  EXPECT_EQ(first.at("client_id"), "app");

  auto second = rig.login(c);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "This connection is already signing in.");
  // Still one address: the second attempt was refused before it got as far as the browser.
  EXPECT_EQ(rig.opened.size(), 1u);
  EXPECT_TRUE(cancel_sign_in(c.id));
  EXPECT_TRUE(rig.login(c).ok());
  // Each sign-in draws its own state, so a late redirect from the cancelled one cannot pass for an
  // answer to the new one.
  EXPECT_NE(query_of(rig.last_opened()).at("state"), first.at("state"));
  EXPECT_TRUE(cancel_sign_in(c.id));
}

// The cancelled callback task closes its listener on its own thread; waits until it did.
bool port_freed(int port) {
  // A successful connect means the listener is still there, so it tries again with a new socket; a
  // failed connect is taken as the port being free. It gives up after 500 tries, which is at least
  // 5 seconds of sleeping.
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

qv::test::RawReply json_reply(int status, std::string body) {
  return qv::test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

TEST(OAuthSignIn, RegistrationAnswersAreCheckedAndAKeptClientKeepsItsPort) {
  Rig rig;
  const auto issued = rig.ca.issue({"auth.test"});
  // Guards `answer`, which the handler reads for the server while the test swaps it between cases.
  std::mutex mu;
  qv::test::RawReply answer = json_reply(200, "{}");
  // Gives the current answer to whatever is asked. Registration is the one request that arrives,
  // because no browser follows the address and so no code is ever exchanged for a token.
  qv::test::RawHttpServer server(
      [&](const qv::test::RawRequest&) {
        std::lock_guard lock(mu);
        return answer;
      },
      qv::test::RawTls{issued.cert_pem, issued.key_pem});
  const ApiConnection c =
      rig.save(connection_with(code_settings("https://auth.test:" + std::to_string(server.port()))));
  struct Case {
    const char* name;
    qv::test::RawReply reply;
    std::string error;
  };
  // The length limit is tested from both sides: 501 bytes are refused here, and an id of 500 bytes
  // is accepted further down.
  const std::vector<Case> cases = {
      {"a numeric client id", json_reply(201, R"({"client_id":42})"), "OAuth registration did not issue a usable client ID."},
      {"an empty client id", json_reply(201, R"({"client_id":""})"), "OAuth registration did not issue a usable client ID."},
      {"a client id of 501 bytes", json_reply(201, R"({"client_id":")" + std::string(501, 'i') + R"("})"),
       "OAuth registration did not issue a usable client ID."},
      {"a refusal", json_reply(400, R"({"error":"invalid_redirect_uri"})"),
       "OAuth endpoint returned HTTP 400. Reconnect or review the client configuration."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu);
      answer = k.reply;
    }
    auto started = rig.login(c);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, k.error);
    // The failure is both returned to the caller and kept as the last error, unlike the refusals
    // that come before a sign-in is registered.
    EXPECT_EQ(last_sign_in_error(c.id), k.error);
    EXPECT_FALSE(sign_in_running(c.id));
    EXPECT_TRUE(rig.l.store->entries().empty()) << "the stored credential stays as it was";
  }
  ASSERT_FALSE(server.requests().empty());
  const OrderedJson body = OrderedJson::parse(server.requests().back().body);
  ASSERT_TRUE(body["redirect_uris"].is_array() && body["redirect_uris"].size() == 1u);
  // The port in this address changes with each run, so its fixed parts are checked and the value
  // is then put into the expected body.
  const std::string sent_redirect = body["redirect_uris"][0].get<std::string>();
  EXPECT_TRUE(sent_redirect.starts_with("http://127.0.0.1:") && sent_redirect.ends_with("/oauth/callback")) << sent_redirect;
  // OrderedJson keeps the keys in the order they arrived, so this also fixes the order in which
  // the body was written.
  EXPECT_EQ(body.dump(), R"({"client_name":"Quonvelli","redirect_uris":[")" + sent_redirect +
                             R"("],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
                             R"("token_endpoint_auth_method":"none"})");
  EXPECT_TRUE(rig.opened.empty());

  {
    std::lock_guard lock(mu);
    answer = json_reply(201, R"({"client_id":")" + std::string(500, 'i') + R"(","client_secret":"s3"})");
  }
  ASSERT_TRUE(rig.login(c).ok());
  const std::string redirect = query_of(rig.last_opened()).at("redirect_uri");
  // The sign-in is still waiting for the browser at this point, so the registered client is saved
  // when it is issued and not together with the tokens. Its secret is kept although `token_auth`
  // is "none".
  auto stored = load_stored_credential(rig.l.credentials, c.id, *c.oauth);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->client_id, std::string(500, 'i'));
  EXPECT_EQ(stored->client_secret, "s3");
  EXPECT_EQ(stored->redirect_uri, redirect);
  ASSERT_TRUE(cancel_sign_in(c.id));
  const int port = *http::parse_web_url(redirect)->port;
  // The next login needs this very port, and cancelling does not close the listener at once.
  // Without the wait that login could find the port still taken.
  ASSERT_TRUE(port_freed(port));

  SCOPED_TRACE("the registered client is reused on the same port");
  const std::size_t registrations = server.requests().size();
  ASSERT_TRUE(rig.login(c).ok());
  EXPECT_EQ(query_of(rig.last_opened()).at("redirect_uri"), redirect);
  // An unchanged count shows that the stored client was used again. Its registration names one
  // redirect address, which is why the port must be the same too.
  EXPECT_EQ(server.requests().size(), registrations);
  ASSERT_TRUE(cancel_sign_in(c.id));
  ASSERT_TRUE(port_freed(port));

  SCOPED_TRACE("that port taken by another listener");
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io);
  // open_listener returns an error that is false on success. The acceptor lives to the end of the
  // test and so keeps the port occupied during the login.
  ASSERT_FALSE(open_listener(squatter, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}));
  // Moving to another port would not match the redirect address the client was registered with, so
  // the login fails instead.
  auto refused = rig.login(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The OAuth callback port is unavailable.");
  EXPECT_EQ(last_sign_in_error(c.id), "The OAuth callback port is unavailable.");
}

TEST(OAuthSignIn, AFailedClientCredentialsSignInAnswersNullAndRecordsTheError) {
  Rig rig;
  const auto issued = rig.ca.issue({"auth.test"});
  qv::test::RawHttpServer server([](const qv::test::RawRequest&) { return json_reply(401, R"({"error":"invalid_client"})"); },
                                 qv::test::RawTls{issued.cert_pem, issued.key_pem});
  Config config;
  // This grant asks the token endpoint directly, so there is no authorization address, browser or
  // callback.
  config.token_url = "https://auth.test:" + std::to_string(server.port()) + "/token";
  config.client_id = "cc-basic";
  config.scopes = {"tasks.read", "tasks.write"};
  config.grant = "client_credentials";
  config.token_auth = "none";
  const ApiConnection c = rig.save(connection_with(config));
  auto started = rig.login(c);
  // The start counts as a success even though the provider said 401. The caller learns of the
  // failure from the last error and the event.
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(last_sign_in_error(c.id), "OAuth endpoint returned HTTP 401. Reconnect or review the client configuration.");
  EXPECT_FALSE(sign_in_running(c.id));
  // No waiting is needed, because the whole exchange took place before login() returned.
  EXPECT_EQ(rig.changes(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  // Both scopes travel in one pair, separated by a space. With `token_auth` "none" the client id
  // goes into the form and no secret is sent.
  EXPECT_EQ(qv::test::parse_form(server.requests()[0].body),
            (std::vector<std::pair<std::string, std::string>>{
                {"grant_type", "client_credentials"}, {"scope", "tasks.read tasks.write"}, {"client_id", "cc-basic"}}));
  EXPECT_TRUE(rig.opened.empty());
}

}  // namespace
}  // namespace qv::connectors::oauth
