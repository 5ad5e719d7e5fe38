// The settings windows' work on connections: the catalogue of mcp.json servers and saved
// connections with their catalogue apps, the connection argument, deleting a connection
// with everything it left in the stores, a connection's OAuth state and dropping it, and the
// integration icons.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/connectors/connector_commands.h"
#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/credential_parts.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/connectors/tool_permissions.h"
#include "tests/connectors/entries.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

using test::ListedCredentials;

// The document starts as an empty object, and auth and oauth keep their defaults, so a test sets
// just the parts its case needs. Nothing reaches the database until the caller passes the result
// to write_connection_row.
ApiConnection row(std::string id, std::string name, std::string kind, std::string endpoint, bool enabled = true) {
  ApiConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.kind = std::move(kind);
  c.endpoint = std::move(endpoint);
  c.enabled = enabled;
  c.document = OrderedJson::object();
  return c;
}

// Gives 31 zeros and one chosen character, 32 in all. The length matters: the OAuth calls below
// refuse an id of 31 characters. Ids made this way differ only in their last place, so expected
// texts can share the rest.
std::string id_of(char last) {
  std::string id(31, '0');
  id.push_back(last);
  return id;
}

// The directory has to be made first, because an output stream creates a file but no folders. The
// stream is a temporary that closes at the end of its statement, so the text is on disk before the
// next call reads it. A second call replaces the earlier text.
void write_mcp_json(const qv::test::TempAppDirs& dirs, const std::string& text) {
  std::filesystem::create_directories(dirs.data());
  std::ofstream(dirs.data() / "mcp.json") << text;
}

// Each app is one case for the catalogue: an address with a trailing slash and a logo object, a
// logo that is mere text, an app without an id, and an id with capitals and an underscore. Only
// the first two ids show up as a providerId, and only the first logo is passed on.
const char* const kApps =
    R"({"version":2,"apps":[)"
    R"({"id":"tracker","url":"https://mcp.tracker.example/mcp/","logo":{"data":"PHN2Zz4=","dark":true}},)"
    R"({"id":"plain-logo","url":"https://plain.example/mcp","logo":"plain"},)"
    R"({"url":"https://anonymous.example/mcp"},)"
    R"({"id":"Bad_Id","url":"https://bad.example/mcp"}]})";

// The result is compared as one text, so the order of entries and the order of keys within an
// entry are both part of what is checked. The file names zeta before alpha while the catalogue
// answers alpha first: servers are listed by name, not by their place in mcp.json.
TEST(ConnectorCatalog, ListsServersThenConnectionsWithTheirApps) {
  qv::test::TempAppDirs dirs;
  write_mcp_json(dirs, R"({"mcpServers":{"zeta":{"command":"zeta-server"},)"
                       R"("alpha":{"url":"https://alpha.example.com/mcp","enabled":false}}})");
  // This endpoint has a query and no slash at the end, the app's address has the slash and no
  // query, and the two still have to match for the entry to get its providerId and logo.
  ApiConnection tracker = row(id_of('1'), "Tracker", "mcp", "https://mcp.tracker.example/mcp?team=1");
  ApiConnection plain = row(id_of('2'), "Plain", "mcp", "https://plain.example/mcp");
  ApiConnection anonymous = row(id_of('3'), "Anon", "mcp", "https://anonymous.example/mcp");
  ApiConnection bad = row(id_of('4'), "Bad", "mcp", "https://bad.example/mcp");
  // No app in kApps has this endpoint, yet the entry is expected to carry the providerId
  // 1password. That id therefore does not depend on the bundled app list.
  ApiConnection vault = row(id_of('5'), "Vault", "openapi", std::string(kOnePasswordEndpoint));
  vault.document = onepassword_api_document();
  ApiConnection docs = row(id_of('6'), "Docs", "discovery", "https://docs.example.com", false);
  // A kind outside the known ones does not fail the listing or drop the row: this one is shown as
  // graphql.
  ApiConnection odd = row(id_of('7'), "Odd", "soap", "https://soap.example.com");
  ApiConnection nowhere = row(id_of('8'), "Nowhere", "mcp", "https://nowhere.example/mcp");
  for (const auto* c : {&tracker, &plain, &anonymous, &bad, &vault, &docs, &odd, &nowhere})
    ASSERT_TRUE(write_connection_row(*c).ok());

  auto listed = connector_catalog(kApps);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // The prefix stops one digit short of a full id, and each piece joined to it begins with the
  // missing digit. The rows are expected in the order 1 to 8, after both servers.
  const std::string head = R"({"id":"api:0000000000000000000000000000000)";
  EXPECT_EQ(dump_json(*listed),
            "[" R"({"id":"mcp:alpha","name":"alpha","kind":"mcp","enabled":false,"providerId":null,"logo":null},)"
            R"({"id":"mcp:zeta","name":"zeta","kind":"mcp","enabled":true,"providerId":null,"logo":null},)" +
                head + R"(1","name":"Tracker","kind":"mcp","enabled":true,"providerId":"tracker",)"
                       R"("logo":{"data":"PHN2Zz4=","dark":true}},)" +
                head + R"(2","name":"Plain","kind":"mcp","enabled":true,"providerId":"plain-logo","logo":null},)" +
                head + R"(3","name":"Anon","kind":"mcp","enabled":true,"providerId":null,"logo":null},)" + head +
                R"(4","name":"Bad","kind":"mcp","enabled":true,"providerId":null,"logo":null},)" + head +
                R"(5","name":"Vault","kind":"openapi","enabled":true,"providerId":"1password","logo":null},)" + head +
                R"(6","name":"Docs","kind":"discovery","enabled":false,"providerId":null,"logo":null},)" + head +
                R"(7","name":"Odd","kind":"graphql","enabled":true,"providerId":null,"logo":null},)" + head +
                R"(8","name":"Nowhere","kind":"mcp","enabled":true,"providerId":null,"logo":null}])");

  // Text that is not JSON refuses the call, whereas readable JSON of the wrong shape just leaves
  // the connections without app details.
  EXPECT_EQ(connector_catalog("{not json").error().message, "The bundled app catalog could not be read.");
  EXPECT_TRUE(connector_catalog(R"({"apps":"none"})").ok()) << "apps that are no array count as none";
  // The name holds a space. One such server refuses the whole catalogue, the eight saved
  // connections included, rather than being skipped.
  write_mcp_json(dirs, R"({"mcpServers":{"bad name":{"command":"x"}}})");
  EXPECT_EQ(connector_catalog(kApps).error().message, R"(MCP server name "bad name" must use 1–64 letters, digits, _ or -.)");
}

TEST(ConnectorCatalog, EmptyStoresListNothing) {
  qv::test::TempAppDirs dirs;
  // Neither mcp.json nor a saved row exists here, and that is no error. The apps passed in only
  // add details to connections, so by themselves they give no entry.
  auto listed = connector_catalog(kApps);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(dump_json(*listed), "[]");
}

TEST(ConnectionArgument, ReadsTheRecordWithItsDefaultsAndNamesTheFaultyKey) {
  // The record leaves out oauth, policies and the key behind auth_name, which must read as no
  // value, an empty map and an empty text. An empty id is accepted as well.
  auto full = read_connection_argument(OrderedJson::parse(
      R"({"id":"","name":"Pets","kind":"openapi","endpoint":"https://a.example","enabled":true,)"
      R"("document":{"z":1,"a":2},"auth":"none"})"));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->auth_name, "");
  EXPECT_FALSE(full->oauth.has_value());
  EXPECT_TRUE(full->policies.empty());
  // The member z comes before a in the input, so a reader that sorted its keys would give a
  // different text here.
  EXPECT_EQ(dump_json(full->document), R"({"z":1,"a":2})") << "the document keeps its member order";

  struct Case {
    std::string record;
    std::string refusal;
  };
  // The base lacks name and enabled on purpose. The first two cases each add one of them and are
  // told about the other; the later ones add both, so that the faulty key is the only thing left
  // to refuse.
  const std::string base = R"("id":"","kind":"openapi","endpoint":"","document":null,"auth":"none")";
  const std::vector<Case> cases = {
      {"{" + base + R"(,"enabled":true})", "missing field `name`"},
      {"{" + base + R"(,"name":"n"})", "missing field `enabled`"},
      {"{" + base + R"(,"name":7,"enabled":true})", "expected a string for `name`"},
      {"{" + base + R"(,"name":"n","enabled":"yes"})", "expected true or false for `enabled`"},
      {"{" + base + R"(,"name":"n","enabled":true,"oauth":{"tokenUrl":1}})",
       "unreadable OAuth settings in `oauth`"},
      {"{" + base + R"(,"name":"n","enabled":true,"policies":{"x":1}})", "expected texts in `policies`"},
      {"[]", "expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto read = read_connection_argument(OrderedJson::parse(c.record));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.refusal);
  }
}

// An account that is signed in, for the tests of signing out and deleting. Members are built in
// the order they are declared, so the temporary folders exist before the constructor body writes
// the row. The store ends up with the sign-in in parts and two further entries, named connector-
// and connector-mcp- plus the id.
struct SavedAccount {
  qv::test::TempAppDirs dirs;
  ListedCredentials l;
  ApiConnection c = row(id_of('a'), "Account", "openapi", "https://api.example.com");
  SavedAccount() {
    c.auth = "oauth";
    c.oauth = oauth::Config{};
    c.oauth->authorization_url = "https://auth.example.com/authorize";
    c.oauth->token_url = "https://auth.example.com/token";
    c.oauth->client_id = "client";
    c.oauth->grant = "authorization_code";
    c.oauth->token_auth = "none";
    // These checks are the non-fatal kind because a fatal one returns from its function, which a
    // constructor does not allow.
    EXPECT_TRUE(write_connection_row(c).ok());
    // The stored credential is built from the same settings as the row. No refresh token is set,
    // so whether the account counts as connected hangs on the expiry alone: with 2000, a clock of
    // 1000 gives connected and 3000 does not.
    oauth::Stored stored = oauth::fresh_stored_credential(*c.oauth);
    stored.access = "access";
    stored.expires_at = 2000;
    EXPECT_TRUE(oauth::save_stored_credential(l.credentials, c.id, stored).ok());
    l.store->put("connector-" + c.id, "key");
    l.store->put("connector-mcp-" + c.id, "{}");
  }
};

TEST(ConnectorOAuthState, ReportsTheSignInAndDroppingItKeepsTheConnection) {
  SavedAccount a;
  auto status = connector_oauth_state(a.l.credentials, a.c.id, 1000);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(dump_json(*status), R"({"connected":true,"pending":false,"error":null})");
  EXPECT_EQ(dump_json(*connector_oauth_state(a.l.credentials, a.c.id, 3000)),
            R"({"connected":false,"pending":false,"error":null})")
      << "an expired token without a refresh token";

  auto cancel = std::make_shared<StopSignal>();
  // A pending sign-in and its last error are kept apart from the credential, so both can be
  // reported while the older access token still counts as connected. The test keeps its own share
  // of the signal to see later whether it was raised.
  oauth::SignIns().insert(a.c.id, oauth::SignIn{"attempt", cancel});
  oauth::set_sign_in_error(a.c.id, "The browser sign-in failed.");
  EXPECT_EQ(dump_json(*connector_oauth_state(a.l.credentials, a.c.id, 1000)),
            R"({"connected":true,"pending":true,"error":"The browser sign-in failed."})");

  // Read before the drop, since only a comparison with the later value shows that dropping the
  // state moves the revision on.
  const std::uint64_t revision = oauth::oauth_revision(a.c.id);
  ASSERT_TRUE(drop_oauth_state(a.l.credentials, a.c.id).ok());
  EXPECT_TRUE(cancel->requested()) << "the running sign-in is told to stop";
  EXPECT_GT(oauth::oauth_revision(a.c.id), revision);
  EXPECT_EQ(dump_json(*connector_oauth_state(a.l.credentials, a.c.id, 1000)),
            R"({"connected":false,"pending":false,"error":null})");
  const auto entries = a.l.store->entries();
  EXPECT_FALSE(read_chunked_credential(a.l.credentials, oauth::stored_credential_name(a.c.id)).has_value());
  EXPECT_EQ(entries.at("connector-" + a.c.id), "key") << "the other secrets stay";
  EXPECT_TRUE(find_connector(a.c.id).ok());

  // The id has 31 characters and is refused for its form. The next one is well formed but has
  // neither a row nor a credential, and dropping its state succeeds because there is nothing to
  // remove.
  EXPECT_EQ(drop_oauth_state(a.l.credentials, std::string(31, 'a')).error().message, "Invalid OAuth connection ID.");
  EXPECT_TRUE(drop_oauth_state(a.l.credentials, id_of('f')).ok()) << "a connection that never signed in";
  // The result must stay in a named variable: the change counts as under way for as long as the
  // object lives, and a temporary would end it before the next line.
  auto held = begin_credential_change(a.c.id);
  EXPECT_EQ(drop_oauth_state(a.l.credentials, a.c.id).error().message,
            "This connection's credentials are already being updated. Try again after saving finishes.");
  // Unlike the drop, reading the state needs a saved row, so an unknown id is an error here.
  EXPECT_EQ(connector_oauth_state(a.l.credentials, id_of('e'), 0).error().message, "This connection no longer exists.");
}

// The store's failures while the sign-in is removed are passed over: the sign-out and the
// delete answer their own refusals only, and a later one removes what was left.
TEST(ConnectorOAuthState, AStoreThatRefusesToRemoveASignInPieceLeavesTheSignOutAndTheDeleteDone) {
  SavedAccount a;
  const std::string name = oauth::stored_credential_name(a.c.id);
  // The record is short enough for one part, so the refused entry holds the whole sign-in. Once
  // the count entry beside it is gone, the leftover part can no longer be read back as a
  // credential.
  a.l.store->refused_removals = {name + "-0"};
  const std::uint64_t revision = oauth::oauth_revision(a.c.id);
  EXPECT_TRUE(drop_oauth_state(a.l.credentials, a.c.id).ok());
  EXPECT_GT(oauth::oauth_revision(a.c.id), revision);
  EXPECT_EQ(a.l.store->entries().count(name + "-0"), 1u);
  EXPECT_EQ(a.l.store->entries().count(name + "-parts"), 0u) << "the rest still goes";

  // The delete meets the same refusal again and still removes the row and the connector-mcp-
  // entry, so a stuck secret does not keep the connection alive.
  ASSERT_TRUE(delete_connection(a.l.credentials, a.c.id).ok());
  EXPECT_EQ(find_connector(a.c.id).error().message, "This connection no longer exists.");
  EXPECT_EQ(a.l.store->entries().count("connector-mcp-" + a.c.id), 0u);
  EXPECT_EQ(a.l.store->entries().count(name + "-0"), 1u);
  a.l.store->refused_removals.clear();
  // The row is already gone at this point. Dropping the state works from the id alone, which is
  // what lets a later call clear the leftover.
  EXPECT_TRUE(drop_oauth_state(a.l.credentials, a.c.id).ok());
  EXPECT_EQ(a.l.store->entries().count(name + "-0"), 0u);
}

TEST(DeleteConnection, RemovesSecretsPermissionsOwnedResourcesAndTheRow) {
  SavedAccount a;
  ApiConnection other = row(id_of('b'), "Other", "openapi", "https://other.example.com");
  ASSERT_TRUE(write_connection_row(other).ok());
  {
    // The block closes this database handle before the delete opens its own. The owned resources
    // table is created by hand with just the columns the test uses.
    auto db = open_connectors_db();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(ensure_permissions_table(*db).ok());
    ASSERT_TRUE(db->exec("CREATE TABLE integration_owned_resources (account_id TEXT, resource TEXT)").ok());
    // Both connections get one row in each table, so a count of 1 at the end shows that the delete
    // took the rows of its own account and left the other's.
    for (const std::string& id : {a.c.id, other.id}) {
      ASSERT_TRUE(db->run("INSERT INTO integration_tool_permissions VALUES (?1, 'companion:quon', 1, '{}', 'b')", id).ok());
      ASSERT_TRUE(db->run("INSERT INTO integration_owned_resources VALUES (?1, 'page')", id).ok());
    }
  }
  EXPECT_EQ(delete_connection(a.l.credentials, id_of('e')).error().message, "This connection no longer exists.");

  // A change under way stops the delete after its first step; a second attempt completes.
  {
    // The secret named connector- plus the id is removed before the refusal and is not put back.
    // The row survives, which is why the same id can be deleted again once the block ends and the
    // change is released.
    auto held = begin_credential_change(a.c.id);
    EXPECT_EQ(delete_connection(a.l.credentials, a.c.id).error().message,
              "This connection's credentials are already being updated. Try again after saving finishes.");
    EXPECT_FALSE(a.l.store->entries().contains("connector-" + a.c.id));
    EXPECT_TRUE(find_connector(a.c.id).ok());
  }
  ASSERT_TRUE(delete_connection(a.l.credentials, a.c.id).ok());
  EXPECT_TRUE(a.l.store->entries().empty());
  EXPECT_EQ(find_connector(a.c.id).error().message, "This connection no longer exists.");
  auto db = open_connectors_db();
  // The statement has to outlive the read of its column, so the number is taken before it goes out
  // of scope. A count yields one row even for an empty table, so the step must report a row.
  auto count = [&](const char* sql) {
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->step().value());
    return st->int64(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_tool_permissions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_owned_resources"), 1);
  EXPECT_TRUE(find_connector(other.id).ok());
}

TEST(IntegrationIcons, OneEntryPerDomainWithIntegrationAppsFirst) {
  qv::test::TempAppDirs dirs;
  // The spaces around the name are trimmed in the answer. This row is saved last and still comes
  // first, ahead of the ordinary connections.
  ApiConnection vault = row(id_of('9'), "  My vault  ", "openapi", std::string(kOnePasswordEndpoint));
  vault.document = onepassword_api_document();
  // The two example.com hosts share the key example and keep the first name, Pets API. The
  // disabled row gives nothing. The two localhost rows, whose names differ only in case, give one
  // entry with an empty key. The host with an underscore also gets an empty key, and its name of
  // 90 characters is cut to 80.
  const std::vector<ApiConnection> rows = {
      row(id_of('1'), "Pets API", "openapi", "https://api.example.com/v1"),
      row(id_of('2'), "Files", "openapi", "https://files.example.com"),
      row(id_of('3'), "Off", "openapi", "https://off.test.org", false),
      row(id_of('4'), "Local", "openapi", "http://localhost:8080"),
      row(id_of('5'), "LOCAL", "openapi", "http://localhost:9090"),
      row(id_of('6'), std::string(90, 'n'), "openapi", "https://x.under_score.io"),
      vault,
  };
  for (const auto& c : rows) ASSERT_TRUE(write_connection_row(c).ok());
  auto icons = integration_icons();
  ASSERT_TRUE(icons.ok()) << icons.error().message;
  EXPECT_EQ(dump_json(*icons), R"([{"key":"1password","name":"My vault"},{"key":"example","name":"Pets API"},)"
                               R"({"key":"","name":"Local"},{"key":"","name":")" +
                                   std::string(80, 'n') + R"("}])");
}

TEST(IntegrationAccounts, ViewsOnlyTheIntegrationAppConnections) {
  qv::test::TempAppDirs dirs;
  ListedCredentials l;
  ApiConnection vault = row(id_of('9'), "Vault", "openapi", std::string(kOnePasswordEndpoint));
  vault.document = onepassword_api_document();
  vault.auth = "bearer";
  ASSERT_TRUE(write_connection_row(vault).ok());
  ASSERT_TRUE(write_connection_row(row(id_of('1'), "Plain", "openapi", "https://api.example.com")).ok());
  // The secret's name is connector- plus the id, and this entry is what the view reports as
  // credentialPresent. The plain connection saved above is enabled too, but must not be among the
  // views.
  l.store->put("connector-" + vault.id, "ops_token");
  auto views = integration_account_views(l.credentials, 0);
  ASSERT_TRUE(views.ok()) << views.error().message;
  ASSERT_EQ(views->size(), 1u) << dump_json(*views);
  EXPECT_EQ((*views)[0]["connection"]["id"], vault.id);
  EXPECT_EQ((*views)[0]["credentialPresent"], true);
  EXPECT_EQ((*views)[0]["tools"].size(), 2u);
}

}  // namespace
}  // namespace qv::connectors
