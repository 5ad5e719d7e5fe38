// A connection's tools as the views show them: the default policies and explicit-approval
// flags, the tool entries of an API document in order with their keys, the credential flag
// of each sign-in kind, and the listing faults.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "app/connectors/connector_google.h"
#include "app/connectors/connector_listing.h"
#include "app/connectors/connector_oauth.h"
#include "app/async/runtime.h"
#include "app/connectors/mcp_check.h"
#include "app/core/random.h"
#include "tests/connectors/entries.h"
#include "tests/support/mcp_peers.h"

namespace qv::connectors {
namespace {

// Passed as the current time to each view, so the expiry cases are measured from one fixed second
// and do not depend on the clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// Every connection built here carries the same id, so credential entries keyed by it would be
// shared between cases that use one store. The default "none" gives a connection without a
// sign-in; the tests overwrite `kind` and `id` where they need another. A malformed `document`
// makes the parse throw, which fails the test.
ApiConnection api(std::string_view document, std::string auth = "none") {
  ApiConnection c;
  c.id = "0123456789abcdef0123456789abcdef";
  c.name = "Mailer";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com";
  c.enabled = true;
  c.auth = std::move(auth);
  c.document = OrderedJson::parse(document);
  return c;
}

// Two decisions are checked side by side, because they are separate. The policy is the saved one
// for the id, or else "allow" for GET, HEAD, OPTIONS and GRAPHQL_QUERY and "ask" for the other
// methods listed. The approval flag follows the operation itself: GET release_numbers is allowed
// by default and still has the flag set, while DELETE /items/{id} asks and has it clear.
TEST(ConnectorListing, DefaultPoliciesAndExplicitApproval) {
  struct Case {
    std::string method;
    std::string id;
    std::string path;
    std::string saved;  // empty: no saved policy
    std::string policy;
    bool explicit_approval;
  };
  // The near misses matter as much as the hits. POST sendNotice has "send" without "mail", and
  // mailMerge has "mail" without "send", so neither is flagged, while sendMailMessage is. POST to
  // a path ending in /Email is flagged whatever its case, but GET /email is not.
  const std::vector<Case> cases = {
      {"GET", "listItems", "/items", "", "allow", false},
      {"HEAD", "probe", "/", "", "allow", false},
      {"OPTIONS", "options", "/", "", "allow", false},
      {"GRAPHQL_QUERY", "viewer", "", "", "allow", false},
      {"get", "listItems", "/items", "", "ask", false},  // the comparison is case-sensitive
      {"POST", "createItem", "/items", "", "ask", false},
      {"PUT", "put", "/x", "", "ask", false},
      {"PATCH", "patch", "/x", "", "ask", false},
      {"DELETE", "deleteItem", "/items/{id}", "", "ask", false},
      {"GRAPHQL_MUTATION", "createIssue", "", "", "ask", false},
      {"TRACE", "trace", "/", "", "ask", false},
      {"GET", "release_numbers", "/numbers", "", "allow", true},
      {"DELETE", "release_numbers", "/numbers", "", "ask", true},
      {"POST", "sendMailMessage", "/messages", "", "ask", true},
      {"POST", "deliver", "/me/SENDMAIL", "", "ask", true},  // "sendmail" holds both words
      {"POST", "sendNotice", "/notices/send", "", "ask", false},
      {"POST", "mailMerge", "/merge", "", "ask", false},
      {"POST", "notify", "/users/{id}/Email", "", "ask", true},
      {"GET", "readEmail", "/email", "", "allow", false},
      {"GET", "listItems", "/items", "deny", "deny", false},
      {"DELETE", "deleteItem", "/items", "allow", "allow", false},
      {"POST", "x", "/x", "whatever", "whatever", false},  // saved values are shown unchecked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.id + " " + c.path);
    ApiOperation op;
    op.method = c.method;
    op.id = c.id;
    op.path = c.path;
    // The entry for another id is present in every case, so a lookup that took a policy from the
    // wrong operation would show "deny" where the table expects something else.
    std::map<std::string, std::string> policies = {{"unrelated", "deny"}};
    // Without a saved policy the key is left out altogether, since an entry holding empty text
    // would be a different input from no entry.
    if (!c.saved.empty()) policies[c.id] = c.saved;
    EXPECT_EQ(operation_policy(policies, op), c.policy);
    EXPECT_EQ(requires_explicit_approval(op), c.explicit_approval);
  }
}

// Three operations in a fixed order: GET /messages, POST /messages, GET /numbers. The view test
// reads its tools by index, so moving or adding an operation here shifts what it compares. The
// last one has no description.
const char* const kMailDocument = R"({"openapi":"3.0.0","paths":{
  "/messages":{"get":{"operationId":"listMessages","description":"List messages."},
               "post":{"operationId":"sendMail","description":"Send a message.",
                       "requestBody":{"content":{"application/json":{"schema":{"type":"object"}}}}}},
  "/numbers":{"get":{"operationId":"release_numbers"}}}})";

// Each of the three operations shows a different pairing of the decisions: listMessages is denied
// by its saved policy, sendMail asks by default and is flagged, and release_numbers is allowed by
// default and flagged all the same.
TEST(ConnectorListing, AViewListsEveryOperationWithItsDecisions) {
  test::ListedCredentials l;
  ApiConnection c = api(kMailDocument, "bearer");
  // A GET would be "allow" by default, so "deny" in the first tool can come only from this saved
  // entry.
  c.policies = {{"listMessages", "deny"}};
  // The credential has to be stored under "connector-" plus the connection id, which is the entry
  // a bearer connection's flag looks at.
  l.store->put("connector-" + c.id, "token-1");

  auto view = describe_connector_operations(c, l.credentials, kNow);
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_TRUE(view->credential_present);
  // ASSERT rather than EXPECT, because the lines below index up to tools[2].
  ASSERT_EQ(view->tools.size(), 3u);
  const OrderedJson& list = view->tools[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : list.items()) keys.push_back(key);
  // The vector is compared in order, so a key that moved fails the test just as a missing one
  // does.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema", "operation", "policy",
                                            "requiresExplicitApproval"}));
  // The expected name is computed from the connection id and the operation id, so this checks that
  // the view uses the shared naming function and not how that function spells a name.
  EXPECT_EQ(list["name"], operation_tool_name(c.id, "listMessages"));
  EXPECT_EQ(list["description"], "Mailer / listMessages: List messages.");
  EXPECT_EQ(list["operation"], "listMessages");
  EXPECT_EQ(list["policy"], "deny");
  EXPECT_EQ(list["requiresExplicitApproval"], false);
  EXPECT_EQ(view->tools[1]["operation"], "sendMail");
  EXPECT_EQ(view->tools[1]["policy"], "ask");
  EXPECT_EQ(view->tools[1]["requiresExplicitApproval"], true);
  EXPECT_EQ(view->tools[2]["policy"], "allow");
  EXPECT_EQ(view->tools[2]["requiresExplicitApproval"], true);

  // The definition a companion sees is the first three keys alone.
  auto listed = list_connector_operations(c);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->front().connection.get(), listed->back().connection.get()) << "one shared copy";
  // Both sides are compared as dumped text, which makes key order and absent extra keys part of
  // the check: operation, policy and requiresExplicitApproval must not appear in this definition.
  EXPECT_EQ(dump_json(connector_operation_tool_json(listed->front())),
            dump_json(OrderedJson{{"name", list["name"]}, {"description", list["description"]},
                                  {"input_schema", list["input_schema"]}}));

  // The view is given away here, so every check that reads `view` or the reference `list` into it
  // has to stand above this line.
  const std::string text = connector_view_json(std::move(view).value());
  auto parsed = OrderedJson::parse(text);
  keys.clear();
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connection", "credentialPresent", "tools"}));
  EXPECT_EQ(dump_json(parsed["connection"]), dump_json(api_connection_json(c)));
  EXPECT_EQ(parsed["tools"].size(), 3u);
}

// How the flag is decided depends on the sign-in kind. For none, bearer and basic it says whether
// the plain entry exists. For oauth the plain entry does not count: there must be an access token,
// and it must be unexpired or come with a refresh token.
TEST(ConnectorListing, TheCredentialFlagOfEachSignInKind) {
  oauth::Config config;
  config.authorization_url = "https://auth.example.com/authorize";
  config.token_url = "https://auth.example.com/token";
  config.client_id = "client";
  config.grant = "authorization_code";
  config.token_auth = "none";
  struct Case {
    std::string why;
    std::string auth;
    std::string stored;  // the "connector-{id}" entry; empty: none
    std::optional<oauth::Stored> token;
    bool present;
  };
  // Starts from the credential that belongs to `config` and replaces just the tokens and the
  // expiry. It reads `config` by reference, so it may be called only once the fields above are
  // filled in, as the table below does.
  auto token = [&](std::string access, std::string refresh, std::uint64_t expires_at) {
    oauth::Stored s = oauth::fresh_stored_credential(config);
    s.access = std::move(access);
    s.refresh = std::move(refresh);
    s.expires_at = expires_at;
    return s;
  };
  // Expiry is exclusive: a token ending at kNow + 10 counts, one ending exactly at kNow is already
  // expired. With a refresh token even kNow - 1 shows as present, but a refresh token without an
  // access token does not.
  const std::vector<Case> cases = {
      {"no sign-in needs nothing, yet shows none", "none", "", std::nullopt, false},
      {"no sign-in with a stored text", "none", "x", std::nullopt, true},
      {"bearer without its credential", "bearer", "", std::nullopt, false},
      {"bearer with it", "bearer", "token", std::nullopt, true},
      {"basic with it", "basic", "user:pass", std::nullopt, true},
      {"oauth ignores the plain entry", "oauth", "token", std::nullopt, false},
      {"oauth with an unexpired token", "oauth", "", token("a", "", kNow + 10), true},
      {"oauth with an expired token", "oauth", "", token("a", "", kNow), false},
      {"oauth with an expired token and a refresh token", "oauth", "", token("a", "r", kNow - 1), true},
      {"oauth without an access token", "oauth", "", token("", "r", kNow + 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new store for each case is required, since all the connections share one id and an entry
    // left from an earlier case would set the flag in the next.
    test::ListedCredentials l;
    // An entirely empty document lists nothing and is no fault, whereas one that holds just the
    // "openapi" version is refused for having no paths, as the faults test shows.
    ApiConnection connection = api(R"({})", c.auth);
    if (c.auth == "oauth") connection.oauth = config;
    if (!c.stored.empty()) l.store->put("connector-" + connection.id, c.stored);
    if (c.token) {
      ASSERT_TRUE(oauth::save_stored_credential(l.credentials, connection.id, *c.token).ok());
    }
    auto view = describe_connector_operations(connection, l.credentials, kNow);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_TRUE(view->tools.empty()) << "a document without operations lists none";
    EXPECT_EQ(view->credential_present, c.present);
  }
}

// Both entry points must report the same sentence: a listing that fails makes the view fail too,
// instead of showing the connection with no tools.
TEST(ConnectorListing, ListingFaultsReachTheCaller) {
  test::ListedCredentials l;
  struct Case {
    std::string why;
    std::string kind;
    std::string document;
    std::string error;
  };
  // In the first row the two operations differ in path and method, GET /a and POST /b, and still
  // clash, because the id alone must be unique within a document.
  const std::vector<Case> cases = {
      {"one operation id twice", "openapi",
       R"({"openapi":"3.0.0","paths":{"/a":{"get":{"operationId":"same"}},"/b":{"post":{"operationId":"same"}}}})",
       "The API description has duplicate operation names."},
      {"the reader's own fault", "openapi", R"({"openapi":"3.0.0"})", "The API description has no paths."},
      {"a kind without a reader", "rest", R"({})", "Choose an implemented API protocol."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ApiConnection connection = api(c.document);
    connection.kind = c.kind;
    auto listed = list_connector_operations(connection);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message, c.error);
    auto view = describe_connector_operations(connection, l.credentials, kNow);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().message, c.error);
  }
  // An MCP connection never checked since start shows no tools and cannot fail.
  ApiConnection mcp = api(R"({"command":"node"})");
  mcp.kind = "mcp";
  auto view = describe_connector_operations(mcp, l.credentials, kNow);
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(view->tools.empty());
}

// The view receives the connection but no result of the check, so the tools must have been kept by
// the check itself. Hence the order: run the check to its end, then describe. The tools come from
// a real server process started with node.
TEST(ConnectorListing, AnMcpConnectionShowsTheToolsOfItsLastCheck) {
  AsyncRuntime rt{2};
  test::ListedCredentials l;
  ApiConnection c = api("{}", "none");
  // A random id keeps this connection apart from the fixed one, which the faults test expects to
  // be unchecked.
  c.id = random_hex(16);
  c.kind = "mcp";
  c.endpoint.clear();
  c.document = OrderedJson::object();
  c.document["command"] = qv::test::node_program();
  c.document["args"] = OrderedJson::array({qv::test::clients_path("mcp_connector_server.mjs"), "tools"});
  // The document holds a placeholder only. The value of API_KEY lies in the credential store, in a
  // JSON object that maps each secret name to its value.
  c.document["env"] = OrderedJson{{"API_KEY", "${secret:API_KEY}"}};
  c.policies = {{"update", "deny"}};
  l.store->put("connector-mcp-" + c.id, dump_json(OrderedJson{{"API_KEY", "key-123"}}));
  // The coroutine runs on the runtime's own threads while get() blocks this one, so the check has
  // finished before the view is asked for.
  auto checked = asio::co_spawn(rt.executor(), check_mcp_credentials(c, McpCheckServices{.store = l.credentials}),
                                asio::use_future)
                     .get();
  ASSERT_TRUE(checked.ok()) << checked.error().message;

  auto view = describe_connector_operations(c, l.credentials, kNow);
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->tools.size(), 3u);
  EXPECT_EQ(view->tools[0]["operation"], "search");
  EXPECT_EQ(view->tools[0]["policy"], "ask") << "no saved policy";
  EXPECT_EQ(view->tools[2]["policy"], "deny");
  // The stored secret has the prefix "connector-mcp-", and the flag of a connection without
  // sign-in looks for "connector-" plus the id, so it stays false although the server got its key.
  EXPECT_FALSE(view->credential_present);
}

}  // namespace
}  // namespace qv::connectors
