// Saved connections in connectors.db: their JSON form, loading and lookup, the readers of
// their credential-store entries, the state of their OAuth sign-in and the account
// fingerprint.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/core/sqlite.h"
#include "tests/connectors/entries.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

// Both ids are 32 lowercase hex digits, the form find_connector accepts. kA sorts before kB, and
// the tests that index the loaded list rely on that order.
const std::string kA = "0000000000000000000000000000000a";
const std::string kB = "0000000000000000000000000000000b";

// Gives a bearer connection that stores and loads cleanly, with no policies, no OAuth settings and
// no auth name, so each test changes just the fields it is about.
ApiConnection sample(const std::string& id) {
  ApiConnection c;
  c.id = id;
  c.name = "Pets";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com/v1";
  c.enabled = true;
  c.document = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{}})");
  c.auth = "bearer";
  return c;
}

// Stores the config text as given, going around write_connection_row, so a test can save rows that
// the normal writer would not produce. A failed ASSERT here leaves just this helper; the calling
// test goes on.
void put_row(const std::string& id, const std::string& config) {
  auto db = open_connectors_db();
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(db->run("INSERT OR REPLACE INTO connections (id, config) VALUES (?1, ?2)", id, config).ok());
}

TEST(ConnectionRecords, TheJsonFormKeepsItsOrderAndRoundTripsThroughTheStore) {
  qv::test::TempAppDirs dirs;
  ApiConnection c = sample(kB);
  c.document = OrderedJson::parse(R"({"swagger":"2.0","paths":{},"info":{}})");
  // Given out of order on purpose: policies come out sorted by byte value, so "Alpha" (capital A)
  // precedes "beta" and "zeta". The document above must instead keep its members as written:
  // swagger, paths, info.
  c.policies = {{"zeta", "deny"}, {"Alpha", "ask"}, {"beta", "allow"}};
  EXPECT_EQ(dump_json(api_connection_json(c)),
            R"({"id":"0000000000000000000000000000000b","name":"Pets","kind":"openapi",)"
            R"("endpoint":"https://api.example.com/v1","enabled":true,"document":{"swagger":"2.0","paths":{},"info":{}},)"
            R"("auth":"bearer","authName":"","oauth":null,"policies":{"Alpha":"ask","beta":"allow","zeta":"deny"}})");
  // kB is written before kA, so finding kA at index 0 below shows that the list is ordered by id
  // and not by insertion.
  ASSERT_TRUE(write_connection_row(c).ok());
  ASSERT_TRUE(write_connection_row(sample(kA)).ok());
  auto all = load_connectors();
  ASSERT_TRUE(all.ok()) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, kA);
  EXPECT_EQ(api_connection_json((*all)[1]), api_connection_json(c));

  // Writing the same id again must replace the row that was saved with "oauth":null. The settings
  // left at their defaults have to survive the trip as well, since the whole Config is compared at
  // the end.
  c.oauth = oauth::Config{};
  c.oauth->token_url = "https://auth.example.com/token";
  c.oauth->scopes = {"read"};
  ASSERT_TRUE(write_connection_row(c).ok());
  auto found = find_connector(kB);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->oauth.has_value());
  EXPECT_EQ(*found->oauth, *c.oauth);
}

// Loading is all or nothing: a damaged kA row also makes find_connector(kB) fail, although the kB
// row itself is good. The message promises that the damaged configuration stays in place.
TEST(ConnectionRecords, OneUnreadableRowFailsTheWholeLoad) {
  const std::string unreadable = "A saved connector is unreadable. Its configuration was not replaced.";
  struct Case {
    std::string why;
    std::string config;
    bool loads;
  };
  // The object is left open here; each case that uses it adds the remaining keys and the closing
  // brace.
  const std::string head = R"({"id":"0000000000000000000000000000000a","name":"n","kind":"openapi","endpoint":"")";
  // enabled, document and auth must be present, and document may be null. Repeated keys are
  // refused in the connection object and in its OAuth settings, but tolerated inside the document,
  // whose content belongs to the API description.
  const std::vector<Case> cases = {
      {"only the required keys", head + R"(,"enabled":false,"document":null,"auth":"none"})", true},
      {"without enabled", head + R"(,"document":{},"auth":"none"})", false},
      {"without document", head + R"(,"enabled":false,"auth":"none"})", false},
      {"enabled as a text", head + R"(,"enabled":"true","document":{},"auth":"none"})", false},
      {"a repeated key", head + R"(,"enabled":false,"document":{},"auth":"none","auth":"bearer"})", false},
      {"a repeated key inside the OAuth settings",
       head + R"(,"enabled":false,"document":{},"auth":"oauth","oauth":{"authorizationUrl":"a","tokenUrl":"t",)"
              R"("tokenUrl":"u","clientId":"c","scopes":[],"grant":"g","tokenAuth":"none"}})",
       false},
      {"a repeated key inside the document is the document's own",
       head + R"(,"enabled":false,"document":{"a":1,"a":2},"auth":"none"})", true},
      {"a policy that is no text", head + R"(,"enabled":false,"document":{},"auth":"none","policies":{"x":1}})", false},
      {"OAuth settings without a token endpoint",
       head + R"(,"enabled":false,"document":{},"auth":"oauth","oauth":{"authorizationUrl":"a","clientId":"c",)"
              R"("scopes":[],"grant":"g","tokenAuth":"none"}})",
       false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // New directories for each case, so that the damaged row of one case cannot fail the load of
    // the next.
    qv::test::TempAppDirs dirs;
    ASSERT_TRUE(write_connection_row(sample(kB)).ok());
    put_row(kA, c.config);
    auto all = load_connectors();
    ASSERT_EQ(all.ok(), c.loads) << (all ? "" : all.error().message);
    if (!all) {
      EXPECT_EQ(all.error().message, unreadable);
      // The lookup asks for the intact row, which shows that it shares the loader's strictness and
      // its message.
      auto found = find_connector(kB);
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message, unreadable);
      continue;
    }
    ASSERT_EQ(all->size(), 2u);
    // Index 0 is the kA row under test, because rows come back in id order. The configs that load
    // leave out authName and policies, and both must then read as empty.
    const ApiConnection& read = (*all)[0];
    EXPECT_EQ(read.auth_name, "");
    EXPECT_TRUE(read.policies.empty());
  }
}

TEST(ConnectionRecords, ARowThatIsNotTextIsUnreadable) {
  qv::test::TempAppDirs dirs;
  auto db = open_connectors_db();
  ASSERT_TRUE(db.ok());
  // SQLite does not convert a blob stored in a TEXT column, so the row really holds a blob of two
  // bytes. The loader has to check the column's type as well as its content.
  ASSERT_TRUE(db->run("INSERT INTO connections (id, config) VALUES (?1, ?2)", kA, Blob{'{', '}'}).ok());
  auto all = load_connectors();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message, "A saved connector is unreadable. Its configuration was not replaced.");
}

// A document whose x-quonvelli-executor member is the boolean true hides its connection from both
// the list and the lookup. The text "true" does not count as the mark, so that connection stays
// visible.
TEST(ConnectionRecords, LookupsAndTheExecutorMark) {
  qv::test::TempAppDirs dirs;
  ApiConnection executor = sample(kA);
  executor.document = OrderedJson::parse(R"({"x-quonvelli-executor":true})");
  ApiConnection text_mark = sample(kB);
  text_mark.document = OrderedJson::parse(R"({"x-quonvelli-executor":"true"})");
  ASSERT_TRUE(write_connection_row(executor).ok());
  ASSERT_TRUE(write_connection_row(text_mark).ok());
  auto all = load_connectors();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, kB);

  struct Case {
    std::string id;
    std::string error;  // empty: found
  };
  // Two refusals are told apart. A malformed id, such as the 31 characters of kB.substr(1) or one
  // with a prefix, is invalid. A well-formed id without a visible row no longer exists; this
  // covers the hidden kA and the uppercase spelling of kB, since ids match by exact case.
  const std::vector<Case> cases = {
      {kB, ""},
      {kA, "This connection no longer exists."},
      {"0000000000000000000000000000000B", "This connection no longer exists."},
      {"0000000000000000000000000000000c", "This connection no longer exists."},
      {kB.substr(1), "Invalid connector identifier."},
      {"api:" + kB, "Invalid connector identifier."},
      {"000000000000000000000000000000zz", "Invalid connector identifier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = find_connector(c.id);
    ASSERT_EQ(found.ok(), c.error.empty());
    if (!found) {
      EXPECT_EQ(found.error().message, c.error);
    }
  }
}

TEST(ConnectionRecords, TheStoreHasTheConnectionsTableInWriteAheadMode) {
  qv::test::TempAppDirs dirs;
  auto db = open_connectors_db();
  ASSERT_TRUE(db.ok());
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->text(0), "wal");
  // cid follows the order of declaration, so a reordered, added or retyped column fails the
  // comparison as well as a missing one.
  auto columns = db->prepare("SELECT name, type, pk FROM pragma_table_info('connections') ORDER BY cid");
  ASSERT_TRUE(columns.ok());
  // Each column becomes "name type pk". pk is 1 for the first primary key column and 0 for a
  // column outside the key, hence "id TEXT 1" and "config TEXT 0".
  std::vector<std::string> seen;
  while (columns->step().value()) seen.push_back(columns->text(0) + " " + columns->text(1) + " " + columns->text(2));
  EXPECT_EQ(seen, (std::vector<std::string>{"id TEXT 1", "config TEXT 0"}));
}

TEST(ConnectionCredentials, ReadersNeverFail) {
  test::ListedCredentials l;
  // Empty entries are read differently: an empty connector credential counts as none, while an
  // empty MCP entry comes back as an empty string.
  l.store->put("connector-" + kA, "");
  l.store->put("connector-mcp-" + kA, "");
  EXPECT_EQ(read_connector_credential(l.credentials, kA), std::nullopt);
  EXPECT_EQ(read_mcp_credential(l.credentials, kA), std::optional<std::string>(""));
  l.store->put("connector-" + kB, "token");
  l.store->put("connector-mcp-" + kB, R"({"API_KEY":"k"})");
  EXPECT_EQ(read_connector_credential(l.credentials, kB), std::optional<std::string>("token"));
  EXPECT_EQ(read_mcp_credential(l.credentials, kB), std::optional<std::string>(R"({"API_KEY":"k"})"));

  // The functions that build an entry report a malformed id as an error. The readers turn the same
  // id into nullopt, so a caller of a reader cannot learn why there is no value.
  auto bad = connector_credential_entry(l.credentials, "short");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Invalid connector credential identifier.");
  auto bad_mcp = mcp_credential_entry(l.credentials, "short");
  ASSERT_FALSE(bad_mcp.ok());
  EXPECT_EQ(bad_mcp.error().message, "Invalid MCP credential identifier.");
  EXPECT_EQ(read_connector_credential(l.credentials, "short"), std::nullopt);

  // Both kB entries were readable just above, so the nullopt results come from the store's failure
  // and not from missing entries.
  l.store->broken = true;
  EXPECT_EQ(read_connector_credential(l.credentials, kB), std::nullopt);
  EXPECT_EQ(read_mcp_credential(l.credentials, kB), std::nullopt);
}

TEST(ConnectionCredentials, AnOAuthSignInIsUsableWhileItHasATokenToGive) {
  // The time is passed in rather than taken from the clock, which lets the cases sit exactly on
  // the expiry limit.
  constexpr std::uint64_t now = 1'800'000'000;
  oauth::Config settings;
  settings.token_url = "https://auth.example.com/token";
  settings.client_id = "c";
  settings.grant = "client_credentials";
  settings.token_auth = "none";
  struct Case {
    std::string why;
    std::string access;
    std::string refresh;
    std::uint64_t expires_at;
    bool under_other_settings;
    bool fresh;
  };
  // A sign-in is fresh when its settings match the connection's, its access token is not empty,
  // and it either expires after now or has a refresh token. Expiry equal to now already counts as
  // expired, while now + 10 is still fresh. A refresh token does not make up for an empty access
  // token.
  const std::vector<Case> cases = {
      {"an unexpired token", "tok", "", now + 10, false, true},
      {"an expired token", "tok", "", now, false, false},
      {"an expired token with a refresh token", "tok", "r", now - 100, false, true},
      {"an unexpired but empty token", "", "r", now + 1000, false, false},
      {"a token of other settings", "tok", "r", now + 1000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::ListedCredentials l;
    ApiConnection connection = sample(kA);
    connection.auth = "oauth";
    connection.oauth = settings;
    // The stored credential starts with a copy of the connection's settings. Changing its scopes
    // alone makes it belong to other settings, which must outweigh a valid token.
    oauth::Stored stored = oauth::fresh_stored_credential(settings);
    if (c.under_other_settings) stored.config.scopes = {"more"};
    stored.access = c.access;
    stored.refresh = c.refresh;
    stored.expires_at = c.expires_at;
    ASSERT_TRUE(oauth::save_stored_credential(l.credentials, kA, stored).ok());
    EXPECT_EQ(oauth_token_fresh(l.credentials, connection, now), c.fresh);
  }
  test::ListedCredentials none;
  ApiConnection without = sample(kA);
  EXPECT_FALSE(oauth_token_fresh(none.credentials, without, now));
  // With settings in place the check gets as far as the stored entry, and an entry that cannot be
  // parsed gives false rather than an error.
  without.oauth = settings;
  none.store->put("connector-oauth-" + kA, "not json");
  EXPECT_FALSE(oauth_token_fresh(none.credentials, without, now));
}

TEST(AccountFingerprint, CoversWhereAndHowTheAccountSignsIn) {
  ApiConnection c = sample(kA);
  c.auth = "header";
  c.auth_name = "X-Key";
  c.document = OrderedJson::parse(R"({"openapi":"3.0.0","info":{"title":"Ünï/\u0001"},"paths":{}})");
  // The SHA-256 of ["openapi","https://api.example.com/v1","header","X-Key",null,{..."title":"Ünï/\u0001"...}]
  // with "/" and non-ASCII unescaped and the control character as \u0001.
  EXPECT_EQ(account_fingerprint(c).value(), "e6f1ef1f4461817e43bfa85b7a146c72c4fd107ddd706d3affb22cb224f76fa9");
  struct Case {
    std::string why;
    std::function<void(ApiConnection&)> change;
    bool same;
  };
  // Name, enabled, policies and id stay outside the fingerprint. Auth name, document and OAuth
  // settings are inside it, and the document is hashed as ordered text, so moving a member counts
  // as a change.
  const std::vector<Case> cases = {
      {"a rename", [](ApiConnection& x) { x.name = "Other"; }, true},
      {"switched off", [](ApiConnection& x) { x.enabled = false; }, true},
      {"a policy", [](ApiConnection& x) { x.policies["op"] = "deny"; }, true},
      {"another id", [](ApiConnection& x) { x.id = kB; }, true},
      {"another authName", [](ApiConnection& x) { x.auth_name = "X-Other"; }, false},
      {"a document member", [](ApiConnection& x) { x.document["info"]["version"] = "2"; }, false},
      {"document members in another order",
       [](ApiConnection& x) { x.document = OrderedJson::parse(R"({"info":{"title":"Ünï/\u0001"},"openapi":"3.0.0","paths":{}})"); },
       false},
      {"OAuth settings", [](ApiConnection& x) { x.oauth = oauth::Config{}; }, false},
  };
  const std::string before = account_fingerprint(c).value();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    // Each change is made to its own copy, so the cases do not add up.
    ApiConnection changed = c;
    k.change(changed);
    EXPECT_EQ(account_fingerprint(changed).value() == before, k.same);
  }
}

}  // namespace
}  // namespace qv::connectors
