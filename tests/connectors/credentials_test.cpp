// Secrets in numbered parts of the credential store, and a connection's OAuth settings and
// stored OAuth credential.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/connectors/connector_oauth.h"
#include "app/connectors/credential_parts.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "tests/connectors/entries.h"
#include "tests/support/keyring.h"

namespace qv::connectors {
namespace {

using test::ListedCredentials;

// Needed for characters of more than one byte, which the string constructor cannot repeat. The
// number counts copies, not bytes: 1500 copies of a two-byte letter are 3000 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ChunkedCredentials, WritesPartsOfAThousandCharactersUpToSixtyFour) {
  struct Case {
    std::string why;
    std::string text;
    std::vector<std::size_t> part_chars;  // empty: refused
  };
  // The limit is 64 parts of 1000 characters, so 64000 fit and 64001 are refused. Characters are
  // counted, not bytes: 1500 two-byte letters take parts of 1000 and 500, where counting bytes
  // would have given three parts.
  const std::vector<Case> cases = {
      {"one short part", "token", {5}},
      {"exactly 1000 characters", std::string(1000, 'a'), {1000}},
      {"1001 characters", std::string(1001, 'a'), {1000, 1}},
      {"two-byte characters count once", repeat("é", 1500), {1000, 500}},
      {"four-byte characters are never cut", repeat("😀", 1001), {1000, 1}},
      {"64 full parts", std::string(64'000, 'x'), std::vector<std::size_t>(64, 1000)},
      {"65 parts", std::string(64'001, 'x'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ListedCredentials l;
    auto written = store_chunked_credential(l.credentials, "connector-oauth-x", c.text);
    const auto entries = l.store->entries();
    if (c.part_chars.empty()) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().message, "The credential is too large to store.");
      // The size is judged before the first write, so a refused text leaves no parts behind.
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error().message;
    // One entry more than there are parts, because the count is kept in an entry of its own.
    ASSERT_EQ(entries.size(), c.part_chars.size() + 1);
    EXPECT_EQ(entries.at("connector-oauth-x-parts"), std::to_string(c.part_chars.size()));
    std::string joined;
    for (std::size_t n = 0; n < c.part_chars.size(); ++n) {
      const std::string& part = entries.at("connector-oauth-x-" + std::to_string(n));
      // The length is taken in characters. Together with the joined text below it shows that each
      // cut falls between characters and that nothing is lost or doubled.
      EXPECT_EQ(utf8_length(part), c.part_chars[n]) << "part " << n;
      joined += part;
    }
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(read_chunked_credential(l.credentials, "connector-oauth-x"), std::optional<std::string>(c.text));
  }
}

TEST(ChunkedCredentials, ARewriteLeavesOnlyTheNewPartsAndAnEmptyTextDeletes) {
  ListedCredentials l;
  l.store->put("name", "older single entry");
  // 3500 characters make the parts name-0 to name-3. Storing the short text afterwards has to
  // remove name-1 to name-3, and the older entry without a number must be gone too.
  ASSERT_TRUE(store_chunked_credential(l.credentials, "name", std::string(3500, 'a')).ok());
  ASSERT_TRUE(store_chunked_credential(l.credentials, "name", "short").ok());
  EXPECT_EQ(l.store->entries(), (std::map<std::string, std::string>{{"name-0", "short"}, {"name-parts", "1"}}));
  l.store->put("name", "older single entry");
  // The count is 1 here, so a removal that trusted it would miss this entry. 63 is the highest
  // number a part can have, which makes it the far end of what has to be cleared.
  l.store->put("name-63", "stray");
  ASSERT_TRUE(store_chunked_credential(l.credentials, "name", "").ok());
  EXPECT_TRUE(l.store->entries().empty());
  // A deleted credential reads as no value, not as an empty text.
  EXPECT_EQ(read_chunked_credential(l.credentials, "name"), std::nullopt);
}

TEST(ChunkedCredentials, ABrokenStoreAnswersAWriteWithItsOwnTextAndARemovalIsPassedOver) {
  ListedCredentials l;
  // With the whole store failing, the outcomes differ by call. A removal reports nothing, and
  // storing an empty text is a removal and so succeeds. A real write passes on the store's error,
  // and a read answers no value, just as it does for a credential that was never saved.
  l.store->broken = true;
  delete_chunked_credential(l.credentials, "name");
  EXPECT_TRUE(store_chunked_credential(l.credentials, "name", "").ok());
  auto written = store_chunked_credential(l.credentials, "name", "secret");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "Platform secure storage failure: locked");
  EXPECT_EQ(read_chunked_credential(l.credentials, "name"), std::nullopt);
}

// The entries of `text` stored under "n" as pieces of 1000 characters.
std::map<std::string, std::string> chunked(const std::string& text) {
  // Each call uses a store of its own, so the result holds this text's entries and no others. For
  // 3500 characters that is n-0 to n-3 and n-parts with the value 4. Tests copy these entries into
  // another store as its starting state.
  ListedCredentials l;
  EXPECT_TRUE(store_chunked_credential(l.credentials, "n", text).ok());
  return l.store->entries();
}

TEST(ChunkedCredentials, AWriteThatFailsPartWayPutsTheEarlierValueBack) {
  struct Case {
    std::string why;
    std::map<std::string, std::string> before;
    std::string text;
    std::string refused;  // the entry whose write fails
  };
  const std::string longer(3500, 'a');
  // The cases stop the write at different points. Going from four pieces to two, a failure at n-1
  // comes after n-0 was overwritten, and one at n-parts after both pieces were. Going from two
  // pieces to four, a failure at n-3 comes after n-2 was added, which must then be removed, not
  // restored. The count is written last, so it never announces pieces that are not there yet.
  const std::vector<Case> cases = {
      {"a piece inside the earlier count", chunked(longer), std::string(1500, 'b'), "n-1"},
      {"the first piece", chunked(longer), std::string(1500, 'b'), "n-0"},
      {"the count after every piece", chunked(longer), std::string(1500, 'b'), "n-parts"},
      {"a piece past the earlier count", chunked(std::string(1500, 'a')), std::string(3500, 'b'), "n-3"},
      {"the older single entry stays", {{"n", "older single entry"}}, std::string(2500, 'b'), "n-2"},
      {"nothing was stored", {}, "short", "n-parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ListedCredentials l;
    for (const auto& [name, value] : c.before) l.store->put(name, value);
    // Taken before the failing write, so the final read can be compared with what a caller would
    // have got earlier. It is no value in the case where nothing was stored.
    const auto earlier = read_chunked_credential(l.credentials, "n");
    l.store->refused_writes = {c.refused};
    auto written = store_chunked_credential(l.credentials, "n", c.text);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "Platform secure storage failure: locked");
    // The whole map is compared because a read alone would overlook a stray piece past the count.
    // The refused entry needs no repair, as its write never took effect.
    EXPECT_EQ(l.store->entries(), c.before);
    EXPECT_EQ(read_chunked_credential(l.credentials, "n"), earlier);
  }
}

TEST(ChunkedCredentials, AnEntryThatCannotBeRemovedIsPassedOverAndTheRestStillGo) {
  struct Case {
    std::string why;
    std::string refused;
    bool by_empty_write;  // removal asked for by storing an empty text
  };
  // The store starts with seven entries: four pieces, the count, the older single entry and a
  // stray n-40. Whichever one refuses to go, the other six must be removed, so a failure may not
  // end the removal early.
  const std::vector<Case> cases = {
      {"a counted piece", "n-1", false},
      {"the count", "n-parts", false},
      {"a piece past the count", "n-40", false},
      {"the older single entry", "n", false},
      {"an empty text stored", "n-2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ListedCredentials l;
    for (const auto& [name, value] : chunked(std::string(3500, 'a'))) l.store->put(name, value);
    l.store->put("n", "older single entry");
    l.store->put("n-40", "stray");
    l.store->refused_removals = {c.refused};
    if (c.by_empty_write)
      EXPECT_TRUE(store_chunked_credential(l.credentials, "n", "").ok());
    else
      delete_chunked_credential(l.credentials, "n");
    const auto left = l.store->entries();
    // This check is fatal because the next line reads the first element, which an empty map does
    // not have.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, c.refused);
  }
}

TEST(ChunkedCredentials, TidyingUpAfterACompleteWriteNeverFailsIt) {
  ListedCredentials l;
  for (const auto& [name, value] : chunked(std::string(3500, 'a'))) l.store->put(name, value);
  // The short text needs n-0 alone, so n-1 to n-3 are left from the longer one. The entry that
  // cannot be removed does no harm to a read, since the new count of 1 ends it after n-0. The
  // missing n-1 shows that the other leftovers were still cleared.
  l.store->refused_removals = {"n-3"};
  ASSERT_TRUE(store_chunked_credential(l.credentials, "n", "short").ok());
  EXPECT_EQ(read_chunked_credential(l.credentials, "n"), std::optional<std::string>("short"));
  EXPECT_EQ(l.store->entries().count("n-1"), 0u);
}

TEST(ChunkedCredentials, ReadsTheCountEntryStrictlyAndFallsBackToTheSingleEntry) {
  struct Case {
    std::string why;
    std::map<std::string, std::string> entries;
    std::optional<std::string> read;
  };
  // A count that can be read settles the matter: 0 gives an empty text, and 65 or a missing part
  // gives no value, without a look at the single entry. A count that is no number falls back to
  // that entry. A leading plus is accepted when digits follow. The longest count is 2 to the power
  // of 64, one more than an unsigned 64-bit number can hold.
  const std::vector<Case> cases = {
      {"a count of 0 is an empty text", {{"n-parts", "0"}, {"n", "single"}}, ""},
      {"a leading plus sign", {{"n-parts", "+2"}, {"n-0", "ab"}, {"n-1", "cd"}}, "abcd"},
      {"64 parts", {}, std::string(64, 'p')},
      {"a count of 65 is nothing", {{"n-parts", "65"}, {"n", "single"}}, std::nullopt},
      {"a missing part is nothing", {{"n-parts", "2"}, {"n-0", "ab"}, {"n", "single"}}, std::nullopt},
      {"a letter falls back", {{"n-parts", "2x"}, {"n-0", "ab"}, {"n-1", "cd"}, {"n", "single"}}, "single"},
      {"a lone plus falls back", {{"n-parts", "+"}, {"n", "single"}}, "single"},
      {"a minus sign falls back", {{"n-parts", "-1"}, {"n", "single"}}, "single"},
      {"an empty count falls back", {{"n-parts", ""}, {"n", "single"}}, "single"},
      {"past 64 bits falls back", {{"n-parts", "18446744073709551616"}, {"n", "single"}}, "single"},
      {"no count reads the single entry", {{"n", "single"}}, "single"},
      {"nothing at all", {}, std::nullopt},
  };
  // Each case is copied because the one with 64 parts gets its entries filled in here. It covers
  // the highest count that is still accepted.
  for (auto c : cases) {
    SCOPED_TRACE(c.why);
    if (c.why == "64 parts") {
      c.entries["n-parts"] = "64";
      for (int n = 0; n < 64; ++n) c.entries["n-" + std::to_string(n)] = "p";
    }
    ListedCredentials l;
    for (const auto& [name, value] : c.entries) l.store->put(name, value);
    EXPECT_EQ(read_chunked_credential(l.credentials, "n"), c.read);
  }
}

TEST(ChunkedCredentials, RoundTripInTheRealSecretService) {
  QV_REQUIRE_TEST_KEYRING();
  auto opened = platform::open_secret_service_store(std::chrono::seconds(10));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // The opened store is moved into shared ownership, so the credentials object keeps it alive and
  // the earlier result must not be used again.
  const settings::Credentials credentials(std::shared_ptr<platform::CredentialStore>(std::move(opened).value()));
  // The random ending keeps this run from touching entries that another run or program has in the
  // same keyring.
  const std::string name = "connector-oauth-test-" + random_hex(6);
  // 2500 characters make parts of 1000, 1000 and 500, so the round trip covers the joining of
  // parts as well.
  const std::string big = repeat("ü", 2500);
  ASSERT_TRUE(store_chunked_credential(credentials, name, big).ok());
  EXPECT_EQ(read_chunked_credential(credentials, name), std::optional<std::string>(big));
  // The real keyring outlives the test, so the entries have to be removed by hand.
  delete_chunked_credential(credentials, name);
  EXPECT_EQ(read_chunked_credential(credentials, name), std::nullopt);
}

// ---- OAuth settings ----

oauth::Config code_config() {
  // Settings that pass validation as they stand. The registration, issuer and resource addresses
  // stay empty and the redirect port stays 0. Tests alter a part of this, so a refusal can be
  // traced to that change.
  oauth::Config c;
  c.authorization_url = "https://auth.example.com/authorize";
  c.token_url = "https://auth.example.com/token";
  c.client_id = "client-1";
  c.scopes = {"read", "write"};
  c.grant = "authorization_code";
  c.token_auth = "none";
  return c;
}

TEST(OAuthSettings, ValidationAnswersTheFirstFault) {
  struct Case {
    std::string why;
    std::function<void(oauth::Config&)> change;
    std::string error;  // empty: passes
  };
  // Two refusals are shared by many cases. The first is for an address that can be parsed but is
  // not acceptable; an address that cannot be parsed gets a different text.
  const std::string https_only = "OAuth endpoints must use HTTPS without embedded credentials or fragments.";
  const std::string bounds = "The OAuth client ID or scope list is invalid.";
  // Some cases fix which rule applies or comes first. A nonsense authorization address passes
  // under client credentials, as that grant does not use it. A missing client id is reported ahead
  // of a bad tokenAuth. Names of grants and methods must match in case. Scopes may not contain
  // Unicode spaces either, and the limits are inclusive: 100 scopes of 500 bytes pass, while 101
  // scopes or 501 bytes do not.
  const std::vector<Case> cases = {
      {"as made", [](oauth::Config&) {}, ""},
      {"a token endpoint with a query", [](oauth::Config& c) { c.token_url += "?tenant=1"; }, ""},
      {"a token endpoint with a port", [](oauth::Config& c) { c.token_url = "https://auth.example.com:8443/t"; }, ""},
      {"a fragment", [](oauth::Config& c) { c.token_url += "#x"; }, https_only},
      {"http", [](oauth::Config& c) { c.token_url = "http://auth.example.com/token"; }, https_only},
      {"a user name", [](oauth::Config& c) { c.token_url = "https://me@auth.example.com/token"; }, https_only},
      {"no scheme", [](oauth::Config& c) { c.token_url = "auth.example.com/token"; }, "Enter valid OAuth endpoint URLs."},
      {"the authorization endpoint over http",
       [](oauth::Config& c) { c.authorization_url = "http://auth.example.com/a"; }, https_only},
      {"client credentials need no authorization endpoint",
       [](oauth::Config& c) { c.grant = "client_credentials"; c.authorization_url = "nonsense"; }, ""},
      {"another grant", [](oauth::Config& c) { c.grant = "Authorization_code"; },
       "Choose authorization code or client credentials."},
      {"client credentials without a client id",
       [](oauth::Config& c) {
         // A registration address makes up for an empty client id under the authorization code
         // grant, but not under this one, so setting it here shows that the grant's own rule
         // decides.
         c.grant = "client_credentials";
         c.client_id.clear();
         c.registration_url = "https://auth.example.com/register";
       },
       "Client credentials require an explicit client ID."},
      {"a registration endpoint over http",
       [](oauth::Config& c) { c.registration_url = "http://auth.example.com/register"; }, https_only},
      {"an issuer with a fragment", [](oauth::Config& c) { c.issuer = "https://auth.example.com/#i"; }, https_only},
      {"a resource that is no address", [](oauth::Config& c) { c.resource = "api"; }, "Enter valid OAuth endpoint URLs."},
      {"no client id and no registration, whatever tokenAuth holds",
       [](oauth::Config& c) { c.client_id.clear(); c.token_auth = "nonsense"; },
       "Enter an OAuth client ID or a registration URL."},
      {"a registration endpoint stands in for the client id",
       [](oauth::Config& c) { c.client_id.clear(); c.registration_url = "https://auth.example.com/register"; }, ""},
      {"Basic in capitals", [](oauth::Config& c) { c.token_auth = "Basic"; },
       "Choose a supported OAuth client authentication method."},
      {"basic", [](oauth::Config& c) { c.token_auth = "basic"; }, ""},
      {"body", [](oauth::Config& c) { c.token_auth = "body"; }, ""},
      {"a scope with a space", [](oauth::Config& c) { c.scopes = {"read write"}; }, bounds},
      {"a scope with a no-break space", [](oauth::Config& c) { c.scopes = {"read\u00A0write"}; }, bounds},
      {"a scope with an ideographic space", [](oauth::Config& c) { c.scopes = {"read\u3000"}; }, bounds},
      {"an empty scope", [](oauth::Config& c) { c.scopes = {""}; }, bounds},
      {"a scope of 501 bytes", [](oauth::Config& c) { c.scopes = {std::string(501, 's')}; }, bounds},
      {"101 scopes", [](oauth::Config& c) { c.scopes.assign(101, "s"); }, bounds},
      {"a client id of 501 bytes", [](oauth::Config& c) { c.client_id = std::string(501, 'c'); }, bounds},
      {"100 scopes of 500 bytes", [](oauth::Config& c) { c.scopes.assign(100, std::string(500, 's')); }, ""},
      {"no scopes", [](oauth::Config& c) { c.scopes.clear(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new copy for each case, so one change cannot carry over into the next.
    oauth::Config config = code_config();
    c.change(config);
    auto checked = oauth::validate_oauth_config(config);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(OAuthSettings, JsonKeepsTenKeysInOrderAndReadsThePortStrictly) {
  // Compared as text, so renaming a key, moving it or leaving out an empty one fails here. The
  // stored credential contains this same form of the settings.
  EXPECT_EQ(dump_json(oauth::config_json(code_config())),
            R"({"authorizationUrl":"https://auth.example.com/authorize","tokenUrl":"https://auth.example.com/token",)"
            R"("registrationUrl":"","clientId":"client-1","scopes":["read","write"],"grant":"authorization_code",)"
            R"("tokenAuth":"none","resource":"","issuer":"","redirectPort":0})");
  struct Case {
    std::string why;
    std::string text;
    // An absent value means the whole record is refused, which is different from 0, the port read
    // when the key is missing or null.
    std::optional<std::uint16_t> port;  // none: unreadable
  };
  // The registration, resource and issuer keys are left out and the record still reads, so these
  // are optional. Scopes are not, as one of the cases below shows.
  const std::string base = R"("authorizationUrl":"a","tokenUrl":"t","clientId":"c","scopes":[],"grant":"g","tokenAuth":"none")";
  // The port must fit 16 bits. 65535 is the largest that does; 70000 has to be refused, since
  // cutting it down to 16 bits would silently give 4464.
  const std::vector<Case> cases = {
      {"port absent", "{" + base + "}", 0},
      {"port null", "{" + base + R"(,"redirectPort":null})", 0},
      {"port 65535", "{" + base + R"(,"redirectPort":65535})", 65535},
      {"port 70000", "{" + base + R"(,"redirectPort":70000})", std::nullopt},
      {"port negative", "{" + base + R"(,"redirectPort":-1})", std::nullopt},
      {"scopes missing", R"({"authorizationUrl":"a","tokenUrl":"t","clientId":"c","grant":"g","tokenAuth":"none"})",
       std::nullopt},
      {"a scope that is a number", "{" + base + R"(,"scopes":[1]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = oauth::read_config(OrderedJson::parse(c.text));
    ASSERT_EQ(read.ok(), c.port.has_value());
    if (read) {
      EXPECT_EQ(read->redirect_port, *c.port);
    }
  }
}

// ---- the stored OAuth credential ----

const std::string kId = "0123456789abcdef0123456789ABCDEF";

TEST(StoredOAuthCredential, RoundTripsInPartsAndReadsFreshUnderOtherSettings) {
  ListedCredentials l;
  // The fresh credential takes its client id from the settings. The fields set after it are the
  // ones that have to survive the trip through the store.
  oauth::Stored stored = oauth::fresh_stored_credential(code_config());
  stored.client_secret = "shh";
  // The stored text is a JSON record with the settings and the other fields around this token. Its
  // 2500 characters and the rest stay between 2001 and 3000, hence the count of 3 below.
  stored.access = std::string(2500, 'A');  // more than one part
  stored.refresh = "refresh-1";
  stored.expires_at = oauth::kNoExpiry;
  ASSERT_TRUE(oauth::save_stored_credential(l.credentials, kId, stored).ok());
  const auto entries = l.store->entries();
  EXPECT_EQ(entries.at("connector-oauth-" + kId + "-parts"), "3");

  auto loaded = oauth::load_stored_credential(l.credentials, kId, code_config());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->access, stored.access);
  EXPECT_EQ(loaded->refresh, "refresh-1");
  EXPECT_EQ(loaded->client_secret, "shh");
  EXPECT_EQ(loaded->expires_at, oauth::kNoExpiry);

  // The settings saved with the credential are compared with the ones passed in. A single added
  // scope is enough for the saved tokens and client secret to be left out, and the caller gets a
  // fresh credential with the expiry 0 instead of an error.
  oauth::Config one_scope_more = code_config();
  one_scope_more.scopes.push_back("admin");
  auto fresh = oauth::load_stored_credential(l.credentials, kId, one_scope_more);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->access.empty());
  EXPECT_TRUE(fresh->client_secret.empty());
  EXPECT_EQ(fresh->client_id, "client-1");
  EXPECT_EQ(fresh->expires_at, 0u);
  EXPECT_EQ(l.store->entries(), entries) << "a credential of other settings stays until replaced";
}

TEST(StoredOAuthCredential, IdentifiersAndUnreadableRecords) {
  ListedCredentials l;
  // Dropping the first character leaves 31, which is no valid identifier. Loading answers a fresh
  // credential all the same, while saving is refused, so nothing can be stored under such a name.
  const std::string short_id = kId.substr(1);
  auto fresh = oauth::load_stored_credential(l.credentials, short_id, code_config());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->client_id, "client-1");
  auto refused = oauth::save_stored_credential(l.credentials, short_id, *fresh);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Invalid connector OAuth identifier.");

  // The records carry the same settings the load below asks with. With other settings a readable
  // record would be set aside for a fresh credential, and its access value could not be checked.
  const std::string config = dump_json(oauth::config_json(code_config()));
  struct Case {
    std::string why;
    std::string text;
    bool readable;
  };
  // The redirect_uri may be missing and reads as empty, but expires_at must be there and must not
  // be negative. A repeated key makes the record unreadable, where a lenient reader would quietly
  // take one of the two access values.
  const std::vector<Case> cases = {
      {"without redirect_uri", R"({"config":)" + config + R"(,"client_id":"c","client_secret":"","access":"a","refresh":"","expires_at":5})", true},
      {"without expires_at", R"({"config":)" + config + R"(,"client_id":"c","client_secret":"","access":"a","refresh":""})", false},
      {"a negative expiry", R"({"config":)" + config + R"(,"client_id":"c","client_secret":"","access":"a","refresh":"","expires_at":-5})", false},
      {"a repeated access", R"({"config":)" + config + R"(,"client_id":"c","client_secret":"","access":"a","access":"b","refresh":"","expires_at":5})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Stored as a single entry without a count, so the read falls back to it. This works because
    // the refused save above left no count in the store, and each put replaces the record of the
    // case before.
    l.store->put("connector-oauth-" + kId, c.text);
    auto loaded = oauth::load_stored_credential(l.credentials, kId, code_config());
    ASSERT_EQ(loaded.ok(), c.readable);
    if (loaded) {
      EXPECT_EQ(loaded->redirect_uri, "");
      EXPECT_EQ(loaded->access, "a");
    } else {
      // An unreadable record is an error, not a fresh credential, so the caller can tell a damaged
      // sign-in from one that was never made.
      EXPECT_EQ(loaded.error().message, "The saved OAuth credential is unreadable. Reconnect this account.");
    }
  }
}

}  // namespace
}  // namespace qv::connectors
