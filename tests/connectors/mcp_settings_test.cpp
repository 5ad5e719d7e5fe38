// The transport settings of saved MCP connections, their placeholders, the MCP endpoint rule
// and the credential-change registry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/connectors/connectors.h"
#include "app/connectors/mcp_settings.h"
#include "app/core/random.h"

namespace qv::connectors {
namespace {

// Feeds settings and endpoints to check_mcp_settings, values to is_secret_placeholder, and
// credential changes to the registry behind begin_credential_change and connection_save_guard.
// stdio() and http() build the connections in memory, and no server or program is started for
// them. The settings tests are tables in which each row stands alone. The registry test is
// different: its count carries over from step to step, so its order matters.
ApiConnection stdio(std::string_view settings) {
  ApiConnection c;
  c.id = "0123456789abcdef0123456789abcdef";
  c.kind = "mcp";
  c.auth = "none";
  c.document = OrderedJson::parse(settings);
  return c;
}

// Starts from the stdio connection and sets the two fields that make it remote. With the default
// settings there is no command and no header, so a row tests the endpoint and auth alone.
ApiConnection http(std::string endpoint, std::string auth, std::string_view settings = "{}") {
  ApiConnection c = stdio(settings);
  c.endpoint = std::move(endpoint);
  c.auth = std::move(auth);
  return c;
}

// Compares whole sentences, so a row fails when another rule answers first, even if the connection
// is refused either way.
TEST(McpConnectionSettings, TheFirstBrokenRuleIsTheAnswer) {
  const std::string auth_refused = "Use environment credentials for stdio, or supported HTTP authentication for remote MCP.";
  const std::string endpoint_refused =
      "Use an HTTPS endpoint without credentials, query parameters or a fragment. Unauthenticated loopback HTTP is "
      "allowed for local APIs.";
  struct Case {
    std::string why;
    ApiConnection c;
    std::string error;  // empty: passes
  };
  // Neighbouring rows mostly differ in one detail. Plain http to localhost passes with auth "none"
  // and no headers; the same address with a header or with bearer gets endpoint_refused, since a
  // credential would then travel unencrypted. A null type, command or cwd counts as absent, while
  // a null env is invalid.
  const std::vector<Case> cases = {
      {"a secret placeholder for a stdio server", stdio(R"({"command":"server","env":{"API_KEY":"${secret:API_KEY}"}})"), ""},
      {"an environment reference", stdio(R"({"command":"server","args":["-v"],"env":{"HOME_DIR":"${HOME}"}})"), ""},
      {"a plain value", stdio(R"({"command":"server","env":{"API_KEY":"sk-123"}})"),
       "MCP field API_KEY must use ${secret:NAME} or ${NAME}, never a stored secret."},
      {"a 1Password reference is the file's, not a connection's",
       stdio(R"({"command":"server","env":{"API_KEY":"op://v/i/f"}})"),
       "MCP field API_KEY must use ${secret:NAME} or ${NAME}, never a stored secret."},
      {"stdio with bearer", [] { auto c = stdio(R"({"command":"server"})"); c.auth = "bearer"; return c; }(), auth_refused},
      {"stdio with a URL", [] { auto c = stdio(R"({"command":"server"})"); c.endpoint = "https://x.example"; return c; }(),
       "A stdio MCP connection must leave its URL empty."},
      {"not an object", stdio("[]"), "MCP transport settings must be a JSON object."},
      {"a url key", stdio(R"({"url":"https://mcp.example.com/mcp"})"),
       "MCP settings accept type, command, args, cwd, env and headers. Store credentials in the credential fields."},
      {"an enabled key", stdio(R"({"command":"server","enabled":true})"),
       "MCP settings accept type, command, args, cwd, env and headers. Store credentials in the credential fields."},
      {"args as a text", stdio(R"({"command":"server","args":"-v"})"), "Invalid MCP transport settings."},
      // Read as mcp.json reads a server: a null type, command or cwd is absent.
      {"a null cwd and type", stdio(R"({"type":null,"command":"server","cwd":null})"), ""},
      {"a null command over https", http("https://mcp.example.com/mcp", "bearer", R"({"command":null,"type":null})"), ""},
      {"a null command without an endpoint", stdio(R"({"command":null})"), "Enter a valid MCP endpoint."},
      {"a cwd of a number", stdio(R"({"command":"server","cwd":3})"), "Invalid MCP transport settings."},
      {"null env", stdio(R"({"command":"server","env":null})"), "Invalid MCP transport settings."},
      {"a shell as the program", stdio(R"({"command":"bash","args":["-c","x"]})"),
       "MCP server native: configure a server executable directly, without a shell."},
      {"headers for stdio", stdio(R"({"command":"server","headers":{"X-Key":"${secret:KEY}"}})"),
       "MCP server native: headers only apply to HTTP servers."},
      {"http loopback without credentials", http("http://localhost:3000/mcp", "none"), ""},
      {"http loopback with a header", http("http://localhost:3000/mcp", "none", R"({"headers":{"X-Key":"${secret:KEY}"}})"),
       endpoint_refused},
      {"http loopback with bearer", http("http://localhost:3000/mcp", "bearer"), endpoint_refused},
      {"https with a query", http("https://mcp.example.com/mcp?tenant=1", "bearer"), ""},
      {"https with a fragment", http("https://mcp.example.com/mcp#x", "bearer"), endpoint_refused},
      {"another auth", http("https://mcp.example.com/mcp", "query"), auth_refused},
      {"no endpoint", http("", "none"), "Enter a valid MCP endpoint."},
      {"a Host header", http("https://mcp.example.com/mcp", "none", R"({"headers":{"Host":"${secret:H}"}})"),
       "MCP credentials cannot use routing or transport headers."},
      {"a Content-Length header", http("https://mcp.example.com/mcp", "none", R"({"headers":{"content-LENGTH":"${X}"}})"),
       "MCP credentials cannot use routing or transport headers."},
      {"a header name with a space", http("https://mcp.example.com/mcp", "none", R"({"headers":{"X Key":"${X}"}})"),
       "Invalid MCP credential header name."},
      {"Bearer before a placeholder is no placeholder",
       http("https://mcp.example.com/mcp", "none", R"({"headers":{"Authorization":"Bearer ${secret:T}"}})"),
       "MCP field Authorization must use ${secret:NAME} or ${NAME}, never a stored secret."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto checked = check_mcp_settings(c.c);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      // Fatal, because error() is read next and a connection that passed has none.
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  // The result keeps the placeholder as text, so checking the settings needs no access to the
  // saved secrets and cannot reveal one.
  auto kept = check_mcp_settings(stdio(R"({"command":"server","env":{"API_KEY":"${secret:API_KEY}"}})"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->env.at("API_KEY"), "${secret:API_KEY}") << "placeholders stay untouched";
  // A query does not make the URL invalid, but it is missing from the parsed result: "?tenant=1"
  // passes and comes back as an empty query.
  EXPECT_EQ(check_mcp_url("https://mcp.example.com/mcp?tenant=1", true)->query, "") << "the query is dropped";
}

TEST(McpConnectionSettings, SecretPlaceholders) {
  struct Case {
    std::string value;
    // The name inside the braces, or nullopt when the value is no secret placeholder.
    std::optional<std::string> name;
  };
  // The whole value must match, so a leading space is enough to fail. A name has 1 to 80
  // characters: 80 pass, 81 and none do not. "${API_KEY}" is accepted in settings as an
  // environment reference, yet it names no saved secret and gives nullopt here.
  const std::vector<Case> cases = {
      {"${secret:API_KEY}", "API_KEY"},
      {"${secret:" + std::string(80, 'a') + "}", std::string(80, 'a')},
      {"${secret:" + std::string(81, 'a') + "}", std::nullopt},
      {"${secret:}", std::nullopt},
      {"${}", std::nullopt},
      {"${API_KEY}", std::nullopt},
      {"${secret:A-B}", std::nullopt},
      {" ${secret:A}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_secret_placeholder(c.value), c.name);
  }
}

TEST(CredentialGenerations, EachCompletedChangeAddsTwoAndAChangeInProgressIsRefused) {
  // The registry is shared by the whole process, so a fresh id makes sure that the count starts at
  // 0.
  const std::string id = random_hex(16);
  EXPECT_EQ(connection_save_guard(id).value(), 0u);
  {
    // The change lasts as long as this object. The inner scope ends it before the count is read
    // again.
    auto change = begin_credential_change(id);
    ASSERT_TRUE(change.ok());
    // The refusal comes back at once as an error; waiting here would block forever, because this
    // same thread holds the first change.
    auto again = begin_credential_change(id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message,
              "This connection's credentials are already being updated. Try again after saving finishes.");
    auto reading = connection_save_guard(id);
    ASSERT_FALSE(reading.ok());
    EXPECT_EQ(reading.error().message, "This connection's credentials are changing. Start a new turn after saving finishes.");
    // The hold is per id: a connection not seen before still reads 0 while this one is refused.
    EXPECT_EQ(connection_save_guard(random_hex(16)).value(), 0u) << "other connections are not held";
  }
  // From 0 to 2 for the one completed change; the refused second attempt added nothing.
  EXPECT_EQ(connection_save_guard(id).value(), 2u);

  // Many writers at once: exactly one change runs at a time, none is lost.
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      // Up to 1600 attempts in all. Threads that collide are refused and not counted, so the final
      // number varies from run to run. `change` lives until the end of the if statement, so each
      // success is counted while its change is still held.
      for (int i = 0; i < 200; ++i)
        if (auto change = begin_credential_change(id)) ++done;
    });
  // Joining first makes `done` final and leaves no change open; with one open, the guard below
  // would return an error instead of a count.
  for (auto& w : writers) w.join();
  // The 2 comes from the change made before the threads. With 1600 successes the count would be
  // 3202, with 1000 it would be 2002; a lost or overlapping update would break the equality.
  EXPECT_EQ(connection_save_guard(id).value(), 2u + 2u * static_cast<std::uint64_t>(done.load()));
}

}  // namespace
}  // namespace qv::connectors
