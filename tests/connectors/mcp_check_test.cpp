// The check of saved MCP connections against MCP SDK servers: tools listed, classed and
// cached; every echoed form of a credential refused; a credential change during discovery
// noticed. Over HTTPS: an OAuth connection's token obtained from oidc-provider and sent as
// its bearer token, and a 1Password reference read through `op` before connecting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "app/async/runtime.h"
#include "app/connectors/mcp_check.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/core/random.h"
#include "app/mcp/tool_rules.h"
#include "app/settings/secrets.h"
#include "tests/connectors/entries.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/node_tls_peer.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

// Starts a Node test server, runs check_mcp_credentials on a connection to it and compares the
// returned session or the exact refusal sentence. Stdio connections come from server() and mostly
// go through Check, which saves the credential just before the check. HTTPS connections come from
// HttpsMcp, whose folder keeps the Authorization header the server got, so a test can also prove
// that nothing was sent. describe_mcp_tools takes just the connection and reads what an earlier
// check cached outside the fixtures, hence the random connection ids. The test thread normally
// blocks until the check ends; the test that changes a credential midway holds the future itself.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // The coroutine runs on the runtime's threads while the caller waits, so this must not be called
  // from one of those threads. get() also rethrows an exception that left the coroutine, which
  // then fails the test.
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Builds an enabled stdio connection that starts Node with the connector script. The default env
// holds a placeholder, not a value, so the check has to put in the secret saved for this
// connection's id.
ApiConnection server(const std::vector<std::string>& args, std::string_view env = R"({"API_KEY":"${secret:API_KEY}"})") {
  ApiConnection c;
  // A fresh id keeps the saved secret and the cached tools of one test apart from another's; the
  // "not checked yet" expectation below depends on that.
  c.id = random_hex(16);
  c.name = "Things";
  c.kind = "mcp";
  c.enabled = true;
  c.auth = "none";
  OrderedJson all_args = OrderedJson::array();
  // The script must come first: Node runs its first plain argument and hands the rest, such as
  // "echo" and "base64", to that script.
  all_args.push_back(qv::test::clients_path("mcp_connector_server.mjs"));
  for (const auto& a : args) all_args.push_back(a);
  c.document = OrderedJson::object();
  c.document["command"] = qv::test::node_program();
  c.document["args"] = std::move(all_args);
  c.document["env"] = OrderedJson::parse(env);
  return c;
}

struct Check {
  AsyncRuntime rt{2};
  test::ListedCredentials l;
  Result<McpSession> operator()(const ApiConnection& c, std::string api_key = "key-123") {
    // Stdio secrets are one JSON object from placeholder name to value, stored under
    // "connector-mcp-" and the id. Each call overwrites the entry, so a test that needs other
    // stored contents has to write them itself and call check_mcp_credentials directly.
    l.store->put("connector-mcp-" + c.id, dump_json(OrderedJson{{"API_KEY", api_key}}));
    McpCheckServices services{.store = l.credentials, .clock = Clock{}};
    return run(rt, check_mcp_credentials(c, services));
  }
};

TEST(McpConnectionCheck, ToolsAreListedClassedAndCached) {
  Check check;
  ApiConnection c = server({"tools"});
  // One tool gets a saved policy, so the other two show what applies without one.
  c.policies = {{"update", "deny"}};
  EXPECT_TRUE(describe_mcp_tools(c).empty()) << "not checked yet";
  auto session = check(c);
  ASSERT_TRUE(session.ok()) << session.error().message;
  // Fatal on purpose: the lines below index the three tools and would read past the end of a
  // shorter list.
  ASSERT_EQ(session->tools.size(), 3u);
  const OrderedJson& search = session->tools[0];
  // The name offered to the model side is computed from the connection's id and the operation, not
  // from its display name.
  EXPECT_EQ(search["name"], mcp::mcp_tool_name(c.id, "search"));
  EXPECT_EQ(search["operation"], "search");
  EXPECT_EQ(search["policy"], "allow") << "read-only and no saved policy";
  EXPECT_EQ(search["description"], "Things / search: Find things.");
  EXPECT_EQ(search["group"], "read");
  EXPECT_EQ(search["readOnly"], true);
  // JSON null is required here; a false would fail.
  EXPECT_TRUE(search["destructive"].is_null());
  const OrderedJson& remove = session->tools[1];
  EXPECT_EQ(remove["description"], "Things / delete_item: MCP tool");
  EXPECT_EQ(remove["group"], "destructive");
  const OrderedJson& update = session->tools[2];
  EXPECT_EQ(update["policy"], "deny") << "the saved policy";
  // The prefix does not count towards the limit: "Things / update: " has 17 characters, so a
  // description cut to 1000 gives 1017 in all.
  EXPECT_EQ(update["description"].get<std::string>().size(), std::string("Things / update: ").size() + 1000);
  // The session carries the resolved secret, not the placeholder text.
  EXPECT_EQ(session->credentials, (std::vector<std::string>{"key-123"}));

  auto cached = describe_mcp_tools(c);
  ASSERT_EQ(cached.size(), 3u);
  // The same tool was "allow" in the session above. The session lets a read-only tool through
  // without a saved policy, while the cached view falls back to "ask".
  EXPECT_EQ(cached[0]["policy"], "ask") << "the views apply the saved-or-ask rule";
  EXPECT_EQ(cached[2]["policy"], "deny");
  ApiConnection renamed = c;
  renamed.name = "Renamed";
  // Neither the name nor the enabled flag decides whether the cache still applies, so both change
  // here and the three tools remain.
  renamed.enabled = false;
  EXPECT_EQ(describe_mcp_tools(renamed).size(), 3u);
  ApiConnection moved = c;
  moved.document["args"].push_back("--more");
  EXPECT_TRUE(describe_mcp_tools(moved).empty()) << "another transport is another account";
}

// The calls of saved MCP connections' tools are named after the connections: their id, their
// name, the catalogue's short name for their address, and the tools their last check listed.
TEST(McpConnectionCheck, ConnectionsNameTheirToolsCalls) {
  Check check;
  ApiConnection things = server({"tools"});
  // This check must come before mcp_connection_names, which takes the tool names from the cached
  // list; `notes` is left unchecked to show the empty case.
  ASSERT_TRUE(check(things).ok());
  ApiConnection notes = server({"tools"});
  notes.name = "My notes";
  // The settings still describe a stdio program; the endpoint is set just so that the catalogue's
  // short name can be found from the address.
  notes.endpoint = std::string(kNotionMcpEndpoint);
  ApiConnection api;
  api.id = random_hex(16);
  api.name = "Pets";
  api.kind = "openapi";

  // The web API stands first in the input, so dropping it moves `things` to index 0 and `notes` to
  // index 1.
  const auto names = mcp_connection_names({api, things, notes});
  ASSERT_EQ(names.size(), 2u) << "web APIs offer no MCP tools";
  EXPECT_EQ(names[0].name, things.id);
  EXPECT_EQ(names[0].label, "Things");
  EXPECT_EQ(names[0].app_name, std::nullopt) << "a program on this computer is no catalogue app";
  EXPECT_EQ(names[0].tools, (std::vector<std::string>{"search", "delete_item", "update"}));
  EXPECT_EQ(names[1].name, notes.id);
  EXPECT_EQ(names[1].app_name, "notion");
  EXPECT_TRUE(names[1].tools.empty()) << "not checked since start";
}

TEST(McpConnectionCheck, EveryEchoedFormOfACredentialIsRefused) {
  for (const std::string form : {"raw", "base64", "form", "default", "password"}) {
    SCOPED_TRACE(form);
    Check check;
    ApiConnection c = server({"echo", form});
    // The value has the shape user:password and contains characters that encodings rewrite. Form
    // encoding, for instance, turns the space into + and the slash into %2F, and JSON escapes the
    // quote, so a search for the raw text alone would miss those echoes.
    auto session = check(c, R"(user:pa ss"/&=word)");
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message,
              "The MCP server echoed a configured credential in its tool catalog. Discovery was rejected.");
    EXPECT_TRUE(describe_mcp_tools(c).empty()) << "nothing is cached";
  }
}

TEST(McpConnectionCheck, RefusalsBeforeConnecting) {
  Check check;
  ApiConnection off = server({"tools"});
  off.enabled = false;
  EXPECT_EQ(check(off).error().message, "Enable this MCP connection before checking it.");
  // Check saves an entry for API_KEY alone, so the lookup of OTHER finds nothing, and the answer
  // names the missing credential.
  ApiConnection missing = server({"tools"}, R"({"API_KEY":"${secret:OTHER}"})");
  EXPECT_EQ(check(missing).error().message, "Enter the MCP credential OTHER in Settings.");
  // Without "secret:" the placeholder refers to the process environment, so the saved API_KEY does
  // not help here.
  ApiConnection unset = server({"tools"}, R"({"API_KEY":"${QV_SURELY_NOT_SET_ANYWHERE}"})");
  EXPECT_EQ(check(unset).error().message, "Environment variable QV_SURELY_NOT_SET_ANYWHERE is not set.");
  ApiConnection broken = server({"tools"});
  // Valid JSON, but an array instead of an object. It is written by hand because calling `check`
  // would replace it with a good entry.
  check.l.store->put("connector-mcp-" + broken.id, "[1]");
  McpCheckServices services{.store = check.l.credentials, .clock = Clock{}};
  EXPECT_EQ(run(check.rt, check_mcp_credentials(broken, services)).error().message,
            "The saved MCP credentials are unreadable.");
  ApiConnection gone = server({"tools"});
  // The settings pass and starting the program fails. The expected sentence is a general one that
  // leaves out the path and the cause.
  gone.document["command"] = "/nonexistent/server";
  EXPECT_EQ(check(gone).error().message,
            "MCP connection failed. Check its transport, credentials and OAuth status; secrets were omitted from diagnostics.");
}

TEST(McpConnectionCheck, ACredentialChangedDuringDiscoveryIsNoticed) {
  // Two files order the steps: the server creates "listing" when it is asked for its tools, the
  // test then changes the credential, and "go" lets the server answer.
  Check check;
  qv::test::TempDir dir;
  ApiConnection c = server(std::vector<std::string>{"wait-list", dir.path().string()});
  check.l.store->put("connector-mcp-" + c.id, dump_json(OrderedJson{{"API_KEY", "secret-value-9"}}));
  McpCheckServices services{.store = check.l.credentials, .clock = Clock{}};
  // Started without waiting, since this thread has to act while the check is under way.
  auto pending = asio::co_spawn(check.rt.executor(), check_mcp_credentials(c, services), asio::use_future);
  // The deadline turns a server that never gets as far as listing into a failed assertion instead
  // of an endless wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (!std::filesystem::exists(dir / "listing") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(dir / "listing"));
  { auto change = begin_credential_change(c.id); ASSERT_TRUE(change.ok()); }
  // The change above has already ended with its scope, so the check must notice a completed
  // change, not merely one in progress.
  std::ofstream(dir / "go").put('\n');
  auto session = pending.get();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message, "MCP credentials changed during discovery. Check the connection again.");
}

TEST(McpConnectionCheck, ToolLimits) {
  Check check;
  // The limit is inclusive: 20000 tools pass and 20001 refuse the whole catalogue instead of
  // cutting it short.
  EXPECT_TRUE(check(server({"many", "20000"})).ok());
  EXPECT_EQ(check(server({"many", "20001"})).error().message, "The MCP server exposed more than 20,000 tools.");
}


// ---- HTTP connections over HTTPS ----

std::string read_text(const std::filesystem::path& path) {
  // A file that does not exist reads as empty text, which is how seen() reports that no request
  // arrived.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An SDK server behind bearer authentication at https://mcp.test/mcp, which writes the
// Authorization header it was reached with to `seen`.
struct HttpsMcp {
  qv::test::TestCa& ca;
  // Declared before `peer`, so the folder exists when the server is started with its path and is
  // removed after the peer is destroyed.
  qv::test::TempDir dir;
  qv::test::NodeTlsPeer peer;
  HttpsMcp(qv::test::TestCa& authority, const std::string& mode)
      : ca(authority), peer(authority, "mcp_https_server.mjs", {"mcp.test"}, {mode, dir.path().string()}) {
    // A fatal assertion cannot be used in a constructor, so a failed start is recorded with the
    // server's log and construction goes on.
    EXPECT_NE(peer.port(), 0) << peer.log();
  }
  // The endpoint carries the transport, so the settings stay an empty object. The caller still has
  // to save the credential that matches `auth`.
  ApiConnection connection(const std::string& auth) const {
    ApiConnection c;
    c.id = random_hex(16);
    c.name = "Remote";
    c.kind = "mcp";
    c.endpoint = peer.url("mcp.test", "/mcp");
    c.enabled = true;
    c.auth = auth;
    c.document = OrderedJson::object();
    return c;
  }
  std::string seen() const { return read_text(dir.path() / "authorization"); }
};

TEST(McpConnectionCheck, AnOAuthConnectionIsReachedWithItsAccessToken) {
  qv::test::TempAppDirs dirs;
  AsyncRuntime rt(2);
  qv::test::TestCa ca;
  qv::test::NodeTlsPeer authority(ca, "oidc_token_server.mjs", {"auth.test"});
  ASSERT_NE(authority.port(), 0) << authority.log();
  test::ListedCredentials l;

  oauth::Config config;
  config.token_url = authority.url("auth.test", "/token");
  config.client_id = "cc-basic";
  config.scopes = {"tasks.read"};
  config.grant = "client_credentials";
  config.token_auth = "basic";
  McpCheckServices services{.store = l.credentials, .clock = Clock{}};
  // Answers any host name with loopback, because auth.test has no public address; allow_loopback
  // is then needed for that answer to be accepted.
  services.oauth.resolve = [](std::string, int) -> Task<Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  services.oauth.allow_loopback = true;
  services.oauth.client.proxy = platform::SystemProxy{};
  // The authority's certificate is issued by the CA made for this test, which no system trust
  // store knows.
  services.oauth.client.test.extra_trust_pem = ca.cert_pem();

  struct Case {
    const char* mode;
    std::string error;  // empty: the tools are listed
  };
  const std::vector<Case> cases = {
      {"tools", ""},
      {"echo-token", "The MCP server echoed a configured credential in its tool catalog. Discovery was rejected."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    HttpsMcp mcp(ca, k.mode);
    // Each server has its own port and so its own client options; reusing the previous case's
    // would lead to a server that is gone.
    services.mcp_http_test = std::make_shared<http::HttpTestSeam>(mcp.peer.client_options().test);
    ApiConnection c = mcp.connection("oauth");
    c.oauth = config;
    ASSERT_TRUE(write_connection_row(c).ok());
    oauth::Stored secret = oauth::fresh_stored_credential(config);
    secret.client_secret = "cc-secret";
    ASSERT_TRUE(oauth::save_stored_credential(l.credentials, c.id, secret).ok());

    auto session = run(rt, check_mcp_credentials(c, services));
    // Loaded again because `secret` is still the copy from before the check and lacks the token
    // obtained during it.
    auto stored = oauth::load_stored_credential(l.credentials, c.id, config);
    ASSERT_TRUE(stored.ok());
    ASSERT_FALSE(stored->access.empty()) << "the token was obtained and stored\n" << authority.log();
    // Compared in the echo case too, which shows that the refusal there came after the server had
    // been reached with the token.
    EXPECT_EQ(mcp.seen(), "Bearer " + stored->access);
    if (k.error.empty()) {
      ASSERT_TRUE(session.ok()) << session.error().message << "\n" << mcp.peer.log();
      ASSERT_EQ(session->tools.size(), 1u);
      EXPECT_EQ(session->tools[0]["operation"], "lookup");
      EXPECT_EQ(session->credentials.back(), stored->access) << "the token is kept out of what is passed on";
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().message, k.error);
    }
  }

  // Without a token to use or renew, the token road's sentence ends the check.
  HttpsMcp mcp(ca, "tools");
  services.mcp_http_test = std::make_shared<http::HttpTestSeam>(mcp.peer.client_options().test);
  ApiConnection code = mcp.connection("oauth");
  code.oauth = config;
  // The client credentials grant can fetch a token unattended, while this grant needs a user to
  // sign in first. No credential is saved for this id, so the check has nothing to use.
  code.oauth->grant = "authorization_code";
  code.oauth->authorization_url = authority.url("auth.test", "/auth");
  ASSERT_TRUE(write_connection_row(code).ok());
  auto refused = run(rt, check_mcp_credentials(code, services));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Connect this OAuth account in Settings first.");
  EXPECT_EQ(mcp.seen(), "") << "the server was never reached";
}

TEST(McpConnectionCheck, AOnePasswordCredentialIsReadThroughOpBeforeConnecting) {
  AsyncRuntime rt(2);
  qv::test::TestCa ca;
  qv::test::TempDir bin;
  const char* path = std::getenv("PATH");
  // The temporary folder comes first, so `op` resolves to the script below before any installed
  // program. The old PATH stays behind it for the commands the scripts need.
  qv::test::ScopedEnv on_path("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  // Rewrites the script for each case. The stream is a temporary, closed at the end of its
  // statement, so the file is complete before it is run; chmod adds the execute bit that a new
  // file lacks.
  auto fake_op = [&](const std::string& body) {
    const auto op = bin.path() / "op";
    std::ofstream(op) << "#!/bin/sh\n" << body << "\n";
    ::chmod(op.c_str(), 0755);
  };
  test::ListedCredentials l;
  struct Case {
    const char* name;
    std::string op;
    std::string seen;   // the Authorization header the server got
    std::string error;  // empty: the tools are listed
  };
  // The first script prints the secret just when its four arguments match exactly, and otherwise
  // exits with a failure. The second writes to stderr, and that text has to appear in the error.
  const std::vector<Case> cases = {
      {"read", R"([ "$1 $2 $3 $4" = "read --no-newline -- op://Work/Tracker/token" ] && printf 'op-secret-1')",
       "Bearer op-secret-1", ""},
      {"refused by 1Password", "echo '[ERROR] item not found' >&2; exit 1", "",
       "1Password could not read op://Work/Tracker/token: [ERROR] item not found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_op(k.op);
    HttpsMcp mcp(ca, "tools");
    ApiConnection c = mcp.connection("bearer");
    // A bearer secret is plain text under "connector-" and the id, unlike the JSON of stdio. The
    // spaces around the reference must be trimmed, as the script compares it without them.
    l.store->put("connector-" + c.id, " op://Work/Tracker/token ");
    McpCheckServices services = program_mcp_check_services(rt, l.credentials);
    services.mcp_http_test = std::make_shared<http::HttpTestSeam>(mcp.peer.client_options().test);
    auto session = run(rt, check_mcp_credentials(c, services));
    // For the refused case the expected header is empty: the reference is read first, and a
    // failure there ends the check before the server is contacted.
    EXPECT_EQ(mcp.seen(), k.seen);
    if (k.error.empty()) {
      ASSERT_TRUE(session.ok()) << session.error().message << "\n" << mcp.peer.log();
      EXPECT_EQ(session->tools.size(), 1u);
      EXPECT_EQ(session->credentials.back(), "op-secret-1");
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().message, k.error);
    }
  }
}

}  // namespace
}  // namespace qv::connectors
