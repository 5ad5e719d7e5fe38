// Saving a connection: the checks in their order, the secrets written before the row and
// removed again when a new row cannot be written, named MCP credentials merged with the
// saved ones, the OAuth client secret and its tokens, the credential-change guard, and an
// existing connection moved to another origin losing the secrets of the old one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/connectors/connector_google.h"
#include "app/connectors/connector_oauth.h"
#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/connectors/save_connection.h"
#include "app/core/utf8.h"
#include "tests/connectors/entries.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

using test::ListedCredentials;


// Saves connections into a fresh app directory and credential store and checks what came of it:
// the returned view or refusal, the row, and the entries left in the store. pets(), remote_mcp()
// and google_bundle() give records that save as they are, and a test then spoils or edits one. A
// record without an id creates a connection; tests of later edits save once, put the new id on the
// record and save again. Secrets lie under connector- or connector-mcp- plus the id, with OAuth
// secrets kept apart, and some tests plant entries directly to see which survive.
const char* const kPets =
    R"({"openapi":"3.0.0","info":{"title":"Pets","version":"1"},)"
    R"("paths":{"/pets":{"get":{"operationId":"listPets","responses":{"200":{"description":"ok"}}}}}})";

// Leaves id empty, so saving it creates a connection. listPets is its only operation and so the
// only name a policy may use.
ApiConnection pets() {
  ApiConnection c;
  c.name = "Pets";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com/v1";
  c.enabled = true;
  c.document = OrderedJson::parse(kPets);
  c.auth = "bearer";
  return c;
}

ApiConnection remote_mcp() {
  ApiConnection c;
  c.name = "Tracker";
  c.kind = "mcp";
  c.endpoint = "https://mcp.example.com/mcp";
  c.enabled = true;
  // Each ${secret:NAME} opens a slot, here TOKEN and TEAM. Named credentials must use these names,
  // and a slot taken out of this text loses its saved value at the next merge.
  c.document = OrderedJson::parse(R"({"type":"http","headers":{"X-Token":"${secret:TOKEN}","X-Team":"${secret:TEAM}"}})");
  c.auth = "bearer";
  return c;
}

// Carries no client secret: under OAuth that travels as the credential argument of save(). The
// endpoints are not Google's, which one Google bundle case needs for its refusal.
oauth::Config oauth_settings() {
  oauth::Config config;
  config.authorization_url = "https://auth.example.com/authorize";
  config.token_url = "https://auth.example.com/token";
  config.client_id = "client";
  config.grant = "authorization_code";
  config.token_auth = "body";
  return config;
}

ApiConnection google_bundle() {
  ApiConnection c;
  c.name = "Google";
  c.kind = "google";
  c.endpoint = "https://www.googleapis.com/";
  c.enabled = true;
  c.document = OrderedJson::parse(R"({"x-quonvelli-google-services":["google-calendar"]})");
  c.auth = "bearer";
  return c;
}

// dirs is declared first, so the directories exist before the credentials are made and outlast
// them.
struct Saving {
  qv::test::TempAppDirs dirs;
  ListedCredentials l;
  Result<ConnectorView> save(ApiConnection c, std::optional<std::string> credential = std::nullopt,
                             std::optional<std::string> named = std::nullopt) {
    return save_connection(l.credentials, std::move(c), std::move(credential), std::move(named), 1000);
  }
  // For set-up saves that must work. ASSERT cannot be used in a function that returns a value, so
  // a failure is only recorded and an empty id comes back, with which a later save would create a
  // new connection instead of editing one.
  std::string saved_id(ApiConnection c, std::optional<std::string> credential = std::nullopt,
                       std::optional<std::string> named = std::nullopt) {
    auto saved = save(std::move(c), std::move(credential), std::move(named));
    EXPECT_TRUE(saved.ok()) << saved.error().message;
    return saved ? saved->connection.id : std::string();
  }
};

TEST(SaveConnection, RefusesEachBrokenRuleWithItsSentenceAndWritesNothing) {
  struct Case {
    std::string why;
    std::function<void(ApiConnection&)> edit;
    std::string refusal;  // empty: saved
    std::function<ApiConnection()> base = pets;
  };
  const std::string name_refusal = "Give the connection a name with 1–80 characters.";
  // The name is trimmed before it is counted: two spaces, 80 letters and a tab are 83 characters
  // but pass as 80, and U+3000 counts as white space. The loopback address is refused because
  // pets() uses bearer authentication. Policy names are checked against the operations of an
  // OpenAPI document, while the MCP row takes a name that its settings do not list.
  const std::vector<Case> cases = {
      {"80 characters inside spaces", [](ApiConnection& c) { c.name = "  " + std::string(80, 'n') + "\t"; }, ""},
      {"81 characters", [](ApiConnection& c) { c.name = std::string(81, 'n'); }, name_refusal},
      {"only white space", [](ApiConnection& c) { c.name = " \u3000 "; }, name_refusal},
      {"a changed 1Password adapter",
       [](ApiConnection& c) {
         // The document is the adapter's own, so the foreign endpoint is enough to count as a
         // change.
         c.document = onepassword_api_document();
         c.endpoint = "https://evil.example.com";
       },
       "The 1Password adapter configuration cannot be changed. Reconnect the app."},
      {"plain HTTP with a credential", [](ApiConnection& c) { c.endpoint = "http://127.0.0.1:9/v1"; },
       "Use an HTTPS endpoint without credentials, query parameters or a fragment. Unauthenticated loopback HTTP is "
       "allowed for local APIs."},
      {"OAuth without settings", [](ApiConnection& c) { c.auth = "oauth"; },
       "Configure OAuth endpoints and a client first."},
      {"an unknown method", [](ApiConnection& c) { c.auth = "digest"; }, "Choose a supported authentication method."},
      {"a header name with a space",
       [](ApiConnection& c) {
         c.auth = "header";
         c.auth_name = "X Key";
       },
       "Enter a valid authentication header or query parameter name."},
      {"a routing header in any case",
       [](ApiConnection& c) {
         c.auth = "header";
         c.auth_name = "Proxy-Authorization";
       },
       "Use a credential header, not a routing or transport header."},
      {"a credential header",
       [](ApiConnection& c) {
         c.auth = "header";
         c.auth_name = "X-Api-Key";
       },
       ""},
      {"a policy for no operation", [](ApiConnection& c) { c.policies = {{"deletePets", "deny"}}; },
       "Choose allow, ask or deny for a tool in this connection."},
      {"a policy of another word", [](ApiConnection& c) { c.policies = {{"listPets", "block"}}; },
       "Choose allow, ask or deny for a tool in this connection."},
      {"a policy for a listed operation", [](ApiConnection& c) { c.policies = {{"listPets", "deny"}}; }, ""},
      {"any tool name on MCP", [](ApiConnection& c) { c.policies = {{"anything", "ask"}}; }, "", remote_mcp},
      {"Google Keep by ordinary OAuth",
       [](ApiConnection& c) {
         c.kind = "discovery";
         c.document = OrderedJson::parse(R"({"name":"keep","version":"v1"})");
         // The sign-in settings are complete, so the refusal comes from the service named in the
         // document and not from missing OAuth endpoints.
         c.auth = "oauth";
         c.oauth = oauth_settings();
       },
       "Google Keep requires domain-wide delegation. Use an enterprise access token rather than ordinary user OAuth."},
      {"a Google bundle at the root with a slash", [](ApiConnection&) {}, "", google_bundle},
      {"a Google bundle on a path", [](ApiConnection& c) { c.endpoint = "https://www.googleapis.com/v1"; },
       "Google bundles use the fixed Google API root; each service destination is bound by its description.",
       google_bundle},
      {"a Google bundle with a header credential",
       [](ApiConnection& c) {
         c.auth = "header";
         c.auth_name = "X-Goog-Key";
       },
       "Use Google OAuth, an enterprise Bearer token, or a Google API key in the key query field.", google_bundle},
      {"a Google bundle with foreign OAuth endpoints",
       [](ApiConnection& c) {
         c.auth = "oauth";
         c.oauth = oauth_settings();
       },
       "Google bundles use Google's native-app authorization/token endpoints and authorization-code sign-in.",
       google_bundle},
      {"a Google bundle with Google's sign-in",
       [](ApiConnection& c) {
         c.auth = "oauth";
         c.oauth = oauth_settings();
         // The query part does not count against Google's address: the endpoint is accepted with
         // prompt=consent attached.
         c.oauth->authorization_url = "https://accounts.google.com/o/oauth2/v2/auth?prompt=consent";
         c.oauth->token_url = "https://oauth2.googleapis.com/token";
       },
       "", google_bundle},
      {"a description over 20 MiB",
       [](ApiConnection& c) { c.document["x-padding"] = std::string(kDocumentLimit, 'x'); },
       "The API description exceeds 20 MB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Made anew for each row; otherwise the count of one connection and the empty store below
    // would include earlier cases.
    Saving s;
    ApiConnection record = c.base();
    c.edit(record);
    // A secret goes with every row, since finding the store empty after a refusal would prove
    // nothing if there had been none to write.
    auto saved = s.save(record, "secret");
    if (c.refusal.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().message;
      EXPECT_EQ(saved->connection.name, trim(record.name));
      EXPECT_EQ(load_connectors()->size(), 1u);
      continue;
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, c.refusal);
    EXPECT_TRUE(s.l.store->entries().empty()) << "a refused save stores no secret";
    EXPECT_TRUE(load_connectors()->empty());
  }
}

TEST(SaveConnection, ANewConnectionGetsAnIdAndAnEditedOneMustStillExist) {
  Saving s;
  auto saved = s.save(pets(), "token-1");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const std::string id = saved->connection.id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_TRUE(saved->credential_present);
  EXPECT_EQ(s.l.store->entries().at("connector-" + id), "token-1");
  ASSERT_EQ(saved->tools.size(), 1u);
  EXPECT_EQ(saved->tools[0]["operation"], "listPets");

  ApiConnection gone = pets();
  gone.id = "ffffffffffffffffffffffffffffffff";
  gone.name = std::string(200, 'n');  // the existence check comes first
  EXPECT_EQ(s.save(gone).error().message, "This connection no longer exists.");
  // The name is still too long, so the form of the id, like its existence, is checked ahead of the
  // name.
  gone.id = "not-an-id";
  EXPECT_EQ(s.save(gone).error().message, "Invalid connector identifier.");

  // No credential keeps the stored one; an empty one removes it.
  ApiConnection edited = pets();
  edited.id = id;
  edited.name = "Pets two";
  ASSERT_TRUE(s.save(edited).ok());
  EXPECT_EQ(s.l.store->entries().at("connector-" + id), "token-1");
  EXPECT_EQ(find_connector(id)->name, "Pets two");
  // The limit includes 32,768 itself; one byte more is refused, and so is a line break at any
  // length, as the next two lines show.
  EXPECT_EQ(s.save(edited, std::string(32'768, 't')).ok(), true);
  EXPECT_EQ(s.save(edited, "token\n").error().message, "The credential is invalid or too long.");
  EXPECT_EQ(s.save(edited, std::string(32'769, 't')).error().message, "The credential is invalid or too long.");
  ASSERT_TRUE(s.save(edited, "").ok());
  EXPECT_FALSE(s.l.store->entries().contains("connector-" + id));
}

TEST(SaveConnection, ANewConnectionWhoseRowCannotBeWrittenLeavesNoCredentials) {
  Saving s;
  auto db = open_connectors_db();
  ASSERT_TRUE(db.ok());
  // A trigger made without TEMP is stored in the database, so it stops the insert whichever
  // connection makes it. RAISE(ABORT) fails that insert with the given text, which must turn up in
  // the error message below.
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON connections BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
                  .ok());

  ApiConnection mcp = remote_mcp();
  auto failed = s.save(mcp, "bearer-secret", R"({"TOKEN":"t-1","TEAM":"blue"})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("Could not save the connection: ", 0), 0u) << failed.error().message;
  EXPECT_NE(failed.error().message.find("disk says no"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(s.l.store->entries().empty()) << "the secrets of a connection that was never written are gone";

  ApiConnection signed_in = pets();
  signed_in.auth = "oauth";
  signed_in.oauth = oauth_settings();
  EXPECT_FALSE(s.save(signed_in, "client-secret").ok());
  EXPECT_TRUE(s.l.store->entries().empty()) << "nor is a stored OAuth client secret left";

  // An existing connection keeps what step 15 wrote when its row update fails.
  ASSERT_TRUE(db->exec("DROP TRIGGER refuse").ok());
  // Saved while no trigger is there, so that a row exists; the next trigger then stops updates
  // only.
  const std::string id = s.saved_id(pets(), "old");
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON connections BEGIN SELECT RAISE(ABORT, 'no'); END").ok());
  ApiConnection edited = pets();
  edited.id = id;
  EXPECT_FALSE(s.save(edited, "new").ok());
  // The new secret was written before the row failed and is not rolled back. A failed new
  // connection differs, because its secrets would belong to no row.
  EXPECT_EQ(s.l.store->entries().at("connector-" + id), "new");
}

TEST(SaveConnection, NamedCredentialsMergeWithTheSavedOnesPerSlot) {
  Saving s;
  const std::string id = s.saved_id(remote_mcp(), std::nullopt, R"({"TOKEN":"t-1","TEAM":"blue"})");
  const std::string entry = "connector-mcp-" + id;
  // The slots are stored in name order, not in the order given, so TEAM comes first and the text
  // can be compared whole.
  EXPECT_EQ(s.l.store->entries().at(entry), R"({"TEAM":"blue","TOKEN":"t-1"})");

  ApiConnection edited = remote_mcp();
  edited.id = id;
  ASSERT_TRUE(s.save(edited, std::nullopt, R"({"TOKEN":"","TEAM":"red"})").ok());
  EXPECT_EQ(s.l.store->entries().at(entry), R"({"TEAM":"red","TOKEN":"t-1"})") << "an empty value keeps the saved one";

  // A slot the settings no longer name is dropped from the saved values.
  edited.document = OrderedJson::parse(R"({"type":"http","headers":{"X-Token":"${secret:TOKEN}"}})");
  // An empty object gives no value but still starts the merge, which keeps only the slots in the
  // new settings: TOKEN stays, TEAM goes.
  ASSERT_TRUE(s.save(edited, std::nullopt, R"({})").ok());
  EXPECT_EQ(s.l.store->entries().at(entry), R"({"TOKEN":"t-1"})");

  struct Case {
    std::string named;
    std::string refusal;
  };
  // By now the settings name only TOKEN. OTHER fails for having no slot, and a\nb because the JSON
  // escape puts a line break inside the value. A value that is not a string gets the same sentence
  // as text that is not an object.
  const std::vector<Case> cases = {
      {R"(["TOKEN"])", "Enter a JSON object of named MCP credentials."},
      {R"({"TOKEN":1})", "Enter a JSON object of named MCP credentials."},
      {"not json", "Enter a JSON object of named MCP credentials."},
      {R"({"OTHER":"x"})", "MCP credentials must match the configured secret slots and fit within 32 KB."},
      {R"({"TOKEN":"a\nb"})", "MCP credentials must match the configured secret slots and fit within 32 KB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    EXPECT_EQ(s.save(edited, std::nullopt, c.named).error().message, c.refusal);
  }
  EXPECT_EQ(s.save(pets(), std::nullopt, R"({})").error().message, "Named credentials apply only to MCP transports.");
  s.l.store->put(entry, "[unreadable");
  EXPECT_EQ(s.save(edited, std::nullopt, R"({"TOKEN":"t-2"})").error().message,
            "The saved MCP credentials are unreadable. Re-enter them.");
}

TEST(SaveConnection, ANewClientSecretEmptiesTheTokensAndTheSameOneKeepsThem) {
  Saving s;
  ApiConnection signed_in = pets();
  signed_in.auth = "oauth";
  signed_in.oauth = oauth_settings();
  const std::string id = s.saved_id(signed_in, "secret-1");
  signed_in.id = id;
  auto stored = oauth::load_stored_credential(s.l.credentials, id, *signed_in.oauth);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->client_secret, "secret-1");
  // Planted as a finished sign-in would leave them, so the next saves have tokens to keep or to
  // drop.
  stored->access = "access-1";
  stored->refresh = "refresh-1";
  stored->expires_at = 5000;
  ASSERT_TRUE(oauth::save_stored_credential(s.l.credentials, id, *stored).ok());

  // Read before the save, because the revision must grow even when the same secret is given and
  // the tokens stay.
  const std::uint64_t revision = oauth::oauth_revision(id);
  ASSERT_TRUE(s.save(signed_in, "secret-1").ok());
  auto same = oauth::load_stored_credential(s.l.credentials, id, *signed_in.oauth);
  EXPECT_EQ(same->access, "access-1");
  EXPECT_EQ(same->refresh, "refresh-1");
  EXPECT_GT(oauth::oauth_revision(id), revision);

  // A different secret clears access, refresh and expiry together, 5000 going back to 0, so tokens
  // obtained with the old secret are not kept beside the new one.
  ASSERT_TRUE(s.save(signed_in, "secret-2").ok());
  auto changed = oauth::load_stored_credential(s.l.credentials, id, *signed_in.oauth);
  EXPECT_EQ(changed->client_secret, "secret-2");
  EXPECT_EQ(changed->access, "");
  EXPECT_EQ(changed->refresh, "");
  EXPECT_EQ(changed->expires_at, 0u);
  EXPECT_FALSE(s.l.store->entries().contains("connector-" + id)) << "a client secret is no connection credential";
}

TEST(SaveConnection, SecretsWaitForNoOtherChangeButARecordOnlySaveTakesNoGuard) {
  Saving s;
  const std::string id = s.saved_id(pets(), "token-1");
  ApiConnection edited = pets();
  edited.id = id;
  // Kept in a variable to the end of the test, so both saves run while the change is held. The
  // same thread makes them, so a save that waited would hang; it has to refuse at once.
  auto held = begin_credential_change(id);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(s.save(edited, "token-2").error().message,
            "This connection's credentials are already being updated. Try again after saving finishes.");
  EXPECT_EQ(s.l.store->entries().at("connector-" + id), "token-1");
  edited.name = "Renamed";
  EXPECT_TRUE(s.save(edited).ok()) << "writing only the record takes no guard";
}

TEST(SaveConnection, MovingToAnotherOriginWithoutNewSecretsDropsTheOldOnes) {
  struct Case {
    std::string why;
    std::string endpoint;
    bool moved;
  };
  // An origin is scheme, host and port. 443 is the default for https, so writing it out changes
  // nothing and the secrets stay; 8443 is another port and drops them. The path does not count.
  const std::vector<Case> cases = {
      {"another path on the same origin", "https://mcp.example.com/v2/mcp", false},
      {"the same origin with its default port written", "https://mcp.example.com:443/mcp", false},
      {"another host", "https://attacker.example.net/mcp", true},
      {"another port", "https://mcp.example.com:8443/mcp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Saving s;
    ApiConnection record = remote_mcp();
    record.auth = "oauth";
    record.oauth = oauth_settings();
    const std::string id = s.saved_id(record, "client-secret", R"({"TOKEN":"t-1","TEAM":"blue"})");
    record.id = id;
    // Under OAuth the credential argument becomes the client secret and this entry is not written,
    // so it is planted by hand to see that the move clears it too.
    s.l.store->put("connector-" + id, "left from another method");
    auto stored = oauth::load_stored_credential(s.l.credentials, id, *record.oauth);
    stored->access = "access-1";
    stored->refresh = "refresh-1";
    ASSERT_TRUE(oauth::save_stored_credential(s.l.credentials, id, *stored).ok());

    record.endpoint = c.endpoint;
    auto saved = s.save(record);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    const auto entries = s.l.store->entries();
    auto after = oauth::load_stored_credential(s.l.credentials, id, *record.oauth);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->client_secret, "client-secret") << "the client registration stays";
    EXPECT_EQ(entries.contains("connector-" + id), !c.moved);
    EXPECT_EQ(entries.contains("connector-mcp-" + id), !c.moved);
    EXPECT_EQ(after->access, c.moved ? "" : "access-1");
    EXPECT_EQ(after->refresh, c.moved ? "" : "refresh-1");
  }

  // Secrets given with the move are the new ones; the old named values are not merged in.
  Saving s;
  ApiConnection record = remote_mcp();
  const std::string id = s.saved_id(record, "old-bearer", R"({"TOKEN":"t-1","TEAM":"blue"})");
  record.id = id;
  record.endpoint = "https://elsewhere.example.org/mcp";
  // TEAM is left out here. On the same origin its saved value blue would be merged in; after a
  // move it is dropped, so a secret meant for the old host does not follow to the new one.
  ASSERT_TRUE(s.save(record, "new-bearer", R"({"TOKEN":"t-2"})").ok());
  EXPECT_EQ(s.l.store->entries().at("connector-" + id), "new-bearer");
  EXPECT_EQ(s.l.store->entries().at("connector-mcp-" + id), R"({"TOKEN":"t-2"})");
}

TEST(SaveConnection, DeletingAbsentEntriesSucceeds) {
  ListedCredentials l;
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Nothing was stored under this id, and absence is no error, so a deletion can be repeated.
  EXPECT_TRUE(delete_connector_credential(l.credentials, id).ok());
  EXPECT_TRUE(delete_mcp_credential(l.credentials, id).ok());
  EXPECT_TRUE(delete_oauth_credential(l.credentials, id).ok());
  EXPECT_EQ(delete_oauth_credential(l.credentials, "x").error().message, "Invalid connector OAuth identifier.");
  // A store that fails is told apart from an entry that is absent: the same call that succeeded
  // above now reports the failure.
  l.store->broken = true;
  EXPECT_EQ(delete_connector_credential(l.credentials, id).error().message, "Platform secure storage failure: locked");
}

}  // namespace
}  // namespace qv::connectors
