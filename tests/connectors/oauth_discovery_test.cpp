// OAuth discovery of MCP servers: Bearer challenges read by the HTTP parameter rules, the
// metadata addresses tried, the resource's cover of the endpoint and the client
// authentication chosen; then whole discoveries against an MCP SDK server that answers 401
// (with and without resource_metadata in its challenge), and scripted TLS answers for the
// refusals along the chain.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "app/async/runtime.h"
#include "app/connectors/oauth_discovery.h"
#include "tests/support/node_tls_peer.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_ca.h"

namespace qv::connectors::oauth {
namespace {

// Blocks the test thread until the task is done, and `get()` rethrows whatever the task threw. It
// must not be called from a runtime thread, which would then wait for work it should be doing
// itself.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

TEST(OAuthDiscovery, BearerChallengesFollowTheParameterRules) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // One entry for each header of the response, since a server may spread its challenges over
    // several.
    std::vector<std::string> values;
    // Keys are expected in lower case however the header spelled them: `Scope` and `REALM` come
    // back as `scope` and `realm`.
    Params params;
    std::string error;
  };
  // A parameter belongs to the scheme named before it. In `Basic realm="x", resource_metadata=...,
  // Bearer scope="s"` the metadata address is Basic's and is dropped, leaving only `scope`. Commas
  // inside quotes separate nothing. A name given twice is an error even with equal values, and one
  // name in two Bearer challenges has a message of its own.
  const std::vector<Case> cases = {
      {"the SDK's challenge",
       {R"(Bearer error="invalid_token", error_description="Missing, or bad", resource_metadata="https://m.test/rm")"},
       {{"error", "invalid_token"}, {"error_description", "Missing, or bad"}, {"resource_metadata", "https://m.test/rm"}},
       ""},
      {"tokens, names in any case, spaces around =", {R"(bearer Scope = "a b", REALM=x)"}, {{"scope", "a b"}, {"realm", "x"}}, ""},
      {"escapes in a quoted value", {R"(Bearer scope="a\"b\\c")"}, {{"scope", R"(a"b\c)"}}, ""},
      {"a Basic challenge is ignored", {R"(Basic realm="x", resource_metadata="https://evil.test", Bearer scope="s")"},
       {{"scope", "s"}}, ""},
      {"a token68 challenge before", {"Negotiate abc==, Bearer scope=s"}, {{"scope", "s"}}, ""},
      {"one Bearer in each header", {"Basic realm=x", "Bearer scope=s"}, {{"scope", "s"}}, ""},
      {"a bare Bearer", {"Bearer"}, {}, ""},
      {"a byte outside printable ASCII", {"Bearer scope=\"caf\xc3\xa9\""}, {}, "Invalid MCP authentication challenge encoding."},
      {"a line feed", {"Bearer scope=a\nb"}, {}, "Invalid MCP authentication challenge encoding."},
      {"a tab is fine", {"Bearer\tscope=a"}, {{"scope", "a"}}, ""},
      {"a quote left open", {R"(Bearer scope="a, b)"}, {}, "Malformed MCP authentication challenge."},
      {"text after the closing quote", {R"(Bearer scope="a"b)"}, {}, "Malformed quoted MCP challenge value."},
      {"a backslash at the very end", {R"(Bearer scope="a\)"}, {}, "Invalid MCP challenge escape."},
      {"a name twice in one challenge",
       {R"(Bearer resource_metadata="https://a.test", Resource_Metadata="https://a.test")"}, {},
       "Duplicate MCP authentication challenge parameter."},
      {"a name in two Bearer challenges",
       {R"(Bearer resource_metadata="https://a.test")", R"(Bearer resource_metadata="https://b.test")"}, {},
       "Ambiguous MCP authorization challenge."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bearer_parameters(c.values);
    // An empty `error` means success, and then the whole map is compared, so an extra parameter
    // fails as well. A bare `Bearer` is a success with an empty map.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.params);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(OAuthDiscovery, MetadataAddressesAndTheResourceCover) {
  // Dereferences the parse result unchecked, so only well-formed addresses may be passed.
  auto url = [](const char* text) { return *http::parse_web_url(text); };
  using List = std::vector<std::string>;
  // The order is the order of the attempts, the address for the path before the one for the whole
  // host. The trailing slash of `/mcp/` is dropped before the path is appended.
  EXPECT_EQ(resource_metadata_candidates(url("https://m.test/mcp/")),
            (List{"https://m.test/.well-known/oauth-protected-resource/mcp", "https://m.test/.well-known/oauth-protected-resource"}));
  // A root path leaves nothing to append, so the two candidates fall together into one. The port
  // has to stay.
  EXPECT_EQ(resource_metadata_candidates(url("https://m.test:8443/")),
            (List{"https://m.test:8443/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(resource_metadata_candidates(url("https://m.test")), (List{"https://m.test/.well-known/oauth-protected-resource"}));
  // With a path there are three places: both well-known names in front of the path, then the
  // OpenID one behind it. Without a path the two OpenID forms are the same address, hence the two
  // entries in the next check.
  EXPECT_EQ(authorization_metadata_candidates(url("https://a.test/tenant1/")),
            (List{"https://a.test/.well-known/oauth-authorization-server/tenant1",
                  "https://a.test/.well-known/openid-configuration/tenant1",
                  "https://a.test/tenant1/.well-known/openid-configuration"}));
  EXPECT_EQ(authorization_metadata_candidates(url("https://a.test")),
            (List{"https://a.test/.well-known/oauth-authorization-server", "https://a.test/.well-known/openid-configuration"}));

  struct Cover {
    const char* resource;
    const char* endpoint;
    bool covers;
  };
  // Origins must be equal, with 443 counting as the HTTPS default, and paths are compared by whole
  // segments: `/api` covers `/api/mcp`, but `/mc` does not cover `/mcp` although its text is a
  // prefix. A resource deeper than the endpoint does not cover it.
  for (const auto& c : std::vector<Cover>{{"https://m.test/mcp", "https://m.test/mcp", true},
                                          {"https://m.test/mcp/", "https://m.test/mcp", true},
                                          {"https://m.test/", "https://m.test/mcp", true},
                                          {"https://m.test/api", "https://m.test/api/mcp", true},
                                          {"https://m.test/mc", "https://m.test/mcp", false},
                                          {"https://m.test:8443/mcp", "https://m.test/mcp", false},
                                          {"https://m.test:443/mcp", "https://m.test/mcp", true},
                                          {"https://other.test/mcp", "https://m.test/mcp", false},
                                          {"https://m.test/mcp/deeper", "https://m.test/mcp", false}}) {
    SCOPED_TRACE(std::string(c.resource) + " over " + c.endpoint);
    EXPECT_EQ(resource_covers(url(c.resource), url(c.endpoint)), c.covers);
  }

  struct Auth {
    const char* metadata;
    std::string chosen;  // empty: refused
  };
  // A missing list, or one that is not an array, gives `none`. Otherwise the choice does not
  // follow the server's order: `client_secret_post` comes first in two lists, yet `basic` or
  // `none` is taken. It becomes `body` only when it is the one method listed.
  for (const auto& c : std::vector<Auth>{
           {R"({})", "none"},
           {R"({"token_endpoint_auth_methods_supported":"none"})", "none"},
           {R"({"token_endpoint_auth_methods_supported":["client_secret_post","client_secret_basic"]})", "basic"},
           {R"({"token_endpoint_auth_methods_supported":["client_secret_post","none"]})", "none"},
           {R"({"token_endpoint_auth_methods_supported":["client_secret_post"]})", "body"},
           {R"({"token_endpoint_auth_methods_supported":["private_key_jwt"]})", ""}}) {
    SCOPED_TRACE(c.metadata);
    auto chosen = choose_token_auth(OrderedJson::parse(c.metadata));
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().message, "The authorization server requires an unsupported client authentication method.");
    } else {
      ASSERT_TRUE(chosen.ok());
      EXPECT_EQ(*chosen, c.chosen);
    }
  }
}

// Sends the two test names to loopback and fails any other, so an address a test did not plan for
// ends in an error rather than a real lookup. The test authority is added as trusted, since the
// local servers' certificates come from it.
OAuthNetwork loopback_network(const qv::test::TestCa& ca) {
  OAuthNetwork network;
  network.resolve = [](std::string host, int) -> Task<Result<std::vector<std::string>>> {
    if (host == "mcp.test" || host == "auth.test") co_return std::vector<std::string>{"127.0.0.1"};
    co_return fail("unknown host");
  };
  network.allow_loopback = true;
  network.client.proxy = platform::SystemProxy{};
  network.client.test.extra_trust_pem = ca.cert_pem();
  return network;
}

TEST(OAuthDiscovery, AnMcpSdkServerIsDiscoveredFromItsChallenge) {
  AsyncRuntime rt{2};
  qv::test::TestCa ca;
  struct Case {
    const char* mode;
    // JSON text, pasted as it stands into the expected settings below.
    std::string scopes;
  };
  for (const auto& c : std::vector<Case>{{"challenge", R"(["tasks.read","tasks.write"])"}, {"plain", R"(["mcp.read"])"}}) {
    SCOPED_TRACE(c.mode);
    // A new server for each mode, with a certificate for the one name used in the address.
    qv::test::NodeTlsPeer server(ca, "mcp_oauth_discovery_server.mjs", {"mcp.test"}, {c.mode});
    // Port 0 means the server did not come up, and its log then says more than the failed
    // discovery would.
    ASSERT_NE(server.port(), 0) << server.log();
    const std::string origin = server.url("mcp.test");
    // The endpoint carries a query, but the resource expected below is the plain `/mcp`, which
    // still has to cover it.
    auto found = run(rt, discover_mcp_oauth(origin + "/mcp?session=1", std::nullopt, loopback_network(ca)));
    ASSERT_TRUE(found.ok()) << found.error().message;
    // Comparing the serialized text checks the order of the keys too. The issuer keeps the
    // trailing slash the server publishes.
    EXPECT_EQ(config_json(*found).dump(),
              R"({"authorizationUrl":")" + origin + R"(/authorize","tokenUrl":")" + origin + R"(/token","registrationUrl":")" +
                  origin + R"(/register","clientId":"","scopes":)" + c.scopes +
                  R"(,"grant":"authorization_code","tokenAuth":"basic","resource":")" + origin + R"(/mcp","issuer":")" +
                  origin + R"(/","redirectPort":0})");
  }
}

qv::test::RawReply json_reply(int status, std::string body) {
  return qv::test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

TEST(OAuthDiscovery, EachLinkOfTheChainRefusesInItsOwnWords) {
  AsyncRuntime rt{2};
  qv::test::TestCa ca;
  const auto issued = ca.issue({"mcp.test", "auth.test"});
  // Guards `routes`, which the server's handler reads while the test replaces it between cases.
  std::mutex mu;
  // Declared before the server, so it outlives it: the handler holds references to the map and the
  // mutex.
  std::map<std::string, qv::test::RawReply> routes;
  qv::test::RawHttpServer server(
      [&](const qv::test::RawRequest& r) {
        std::lock_guard lock(mu);
        auto it = routes.find(r.target);
        // Targets are matched whole, and whatever a case leaves out answers 404. A case without a
        // `/mcp` route thus gives no challenge, and discovery goes on to the well-known addresses.
        return it == routes.end() ? json_reply(404, "{}") : it->second;
      },
      qv::test::RawTls{issued.cert_pem, issued.key_pem});
  const std::string port = std::to_string(server.port());
  // Both names lead to the same server and differ only as origins, so resource and issuer are
  // distinct without a second listener.
  const std::string mcp = "https://mcp.test:" + port;
  const std::string auth = "https://auth.test:" + port;
  auto challenge = [](std::string value) {
    return qv::test::RawReply::text(401, "{}", {{"WWW-Authenticate", std::move(value)}});
  };
  // `servers` is raw JSON, so a case can pass something other than an array. Without
  // `resource_url` the document names the endpoint itself and passes the cover check.
  auto resource = [&](std::string servers, std::string resource_url = "") {
    if (resource_url.empty()) resource_url = mcp + "/mcp";
    return json_reply(200, R"({"resource":")" + resource_url + R"(","authorization_servers":)" + servers + "}");
  };
  // `extra` is pasted in before the closing brace, so it has to begin with a comma or be empty.
  // Both endpoints stay on `auth` even when a case changes the issuer.
  auto metadata = [&](std::string extra, std::string issuer = "") {
    if (issuer.empty()) issuer = auth;
    return json_reply(200, R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + auth +
                               R"(/authorize","token_endpoint":")" + auth + R"(/token")" + extra + "}");
  };
  const std::string one = R"([")" + auth + R"("])";
  const std::string prm = "/.well-known/oauth-protected-resource/mcp";
  struct Case {
    const char* name;
    std::map<std::string, qv::test::RawReply> routes;
    std::string error;
    // Unset means no server was chosen, which is enough while exactly one is listed. With two
    // listed, discovery stops and names them in its message.
    std::optional<std::string> issuer = std::nullopt;
  };
  // Cases follow the chain: challenge, resource metadata, choice of server, server metadata. Each
  // keeps the earlier links valid, so its message can only come from the link it breaks. The first
  // also offers good metadata at the well-known address, which would lead to another error if it
  // were fetched.
  const std::vector<Case> cases = {
      {"a given resource_metadata that answers 404 ends the search",
       {{"/mcp", challenge(R"(Bearer resource_metadata=")" + mcp + R"(/rm")")}, {prm, resource(one)}},
       "No MCP protected-resource metadata was found. Enter OAuth endpoints manually."},
      {"no metadata anywhere", {}, "No MCP protected-resource metadata was found. Enter OAuth endpoints manually."},
      {"a resource_metadata over plain HTTP", {{"/mcp", challenge(R"(Bearer resource_metadata="http://mcp.test/rm")")}},
       "OAuth endpoints must use HTTPS without embedded credentials or fragments."},
      {"resource metadata that is not 2xx", {{prm, json_reply(500, "{}")}},
       "OAuth endpoint returned HTTP 500. Reconnect or review the client configuration."},
      {"no resource", {{"/.well-known/oauth-protected-resource", json_reply(200, R"({"authorization_servers":[]})")}},
       "MCP resource metadata is missing its resource identifier."},
      {"a resource on another port", {{prm, resource(one, "https://mcp.test:1/mcp")}},
       "The MCP metadata resource does not cover the configured server endpoint."},
      {"a resource that is only a text prefix", {{prm, resource(one, mcp + "/mc")}},
       "The MCP metadata resource does not cover the configured server endpoint."},
      {"servers not listed as an array", {{prm, resource(R"("x")")}}, "MCP resource metadata lists no authorization servers."},
      {"two servers and no choice", {{prm, resource(R"(["https://a.test","https://b.test"])")}},
       "Choose an authorization server in the issuer field: https://a.test, https://b.test"},
      {"a choice the server does not list", {{prm, resource(one)}}, "The selected issuer is not listed by this MCP server.",
       "https://c.test"},
      {"an issuer without any metadata", {{prm, resource(one)}},
       "This server publishes neither OAuth nor OpenID Connect authorization metadata."},
      {"metadata of another issuer",
       {{prm, resource(one)}, {"/.well-known/oauth-authorization-server", metadata("", "https://evil.test")}},
       "OAuth metadata returned a different issuer."},
      {"only the plain PKCE method",
       {{prm, resource(one)},
        {"/.well-known/openid-configuration", metadata(R"(,"code_challenge_methods_supported":["plain"])")}},
       "This authorization server does not support PKCE S256."},
      {"an unsupported client authentication",
       {{prm, resource(one)},
        {"/.well-known/oauth-authorization-server", metadata(R"(,"token_endpoint_auth_methods_supported":["tls_client_auth"])")}},
       "The authorization server requires an unsupported client authentication method."},
      {"a token endpoint over plain HTTP",
       {{prm, resource(one)},
        {"/.well-known/oauth-authorization-server",
         json_reply(200, R"({"issuer":")" + auth + R"(","authorization_endpoint":")" + auth +
                             R"(/authorize","token_endpoint":"http://auth.test/token"})")}},
       "OAuth endpoints must use HTTPS without embedded credentials or fragments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock must be released before the discovery starts. `run` blocks this thread, and the
      // handler needs the same mutex to answer, so holding it would leave both waiting.
      std::lock_guard lock(mu);
      routes = c.routes;
    }
    // The server keeps the requests of all cases, so this count marks where the current case
    // begins.
    const std::size_t before = server.requests().size();
    auto found = run(rt, discover_mcp_oauth(mcp + "/mcp", c.issuer, loopback_network(ca)));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, c.error);
    // Selected by the start of the case's name: renaming that case would silently skip this check.
    if (std::string_view(c.name).starts_with("a given resource_metadata")) {
      const auto requests = server.requests();
      std::vector<std::string> targets;
      for (std::size_t i = before; i < requests.size(); ++i) targets.push_back(requests[i].target);
      EXPECT_EQ(targets, (std::vector<std::string>{"/mcp", "/rm"})) << "the well-known addresses are not tried";
    }
  }

  SCOPED_TRACE("a probe answered 200, metadata without PKCE methods or a registration text");
  {
    std::lock_guard lock(mu);
    // Each document sits at a later candidate: the resource at the host-wide address, the server
    // metadata at the OpenID one. Both are reached only after the addresses before them answered
    // 404. The resource is the root, which covers `/mcp`.
    routes = {{"/mcp", json_reply(200, "{}")},
              {"/.well-known/oauth-protected-resource", resource(one, mcp + "/")},
              {"/.well-known/openid-configuration", metadata(R"(,"registration_endpoint":7)")}};
  }
  auto found = run(rt, discover_mcp_oauth(mcp + "/mcp", std::string(), loopback_network(ca)));
  ASSERT_TRUE(found.ok()) << found.error().message;
  // The metadata gave the number 7, which is taken as no registration address rather than as an
  // error.
  EXPECT_EQ(found->registration_url, "");
  // Neither PKCE methods nor authentication methods are listed. Missing PKCE methods are accepted,
  // unlike a list without S256, and missing authentication methods mean `none`.
  EXPECT_EQ(found->token_auth, "none");
  EXPECT_EQ(found->issuer, auth);
  EXPECT_TRUE(found->scopes.empty());

  SCOPED_TRACE("an endpoint over plain loopback HTTP");
  // Loopback HTTP is refused here even though the network allows loopback addresses: that flag
  // does not lift the demand for HTTPS on the endpoint. The message also differs from the one for
  // plain HTTP addresses met later in the chain.
  auto refused = run(rt, discover_mcp_oauth("http://127.0.0.1:" + port + "/mcp", std::nullopt, loopback_network(ca)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "Use an HTTPS endpoint without credentials, query parameters or a fragment. Unauthenticated loopback HTTP is "
            "allowed for local APIs.");
}

}  // namespace
}  // namespace qv::connectors::oauth
