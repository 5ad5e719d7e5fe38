// Credential entries, split secrets, stored keys with their older names, the host
// identity, the overview, and the commands of the settings window.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/async/runtime.h"
#include "app/core/random.h"
#include "app/core/sqlite.h"
#include "app/platform/credentials.h"
#include "app/settings/backup.h"
#include "app/settings/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/stored_keys.h"
#include "tests/support/flaky_store.h"
#include "tests/support/keyring.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::settings {
namespace {

// The platform's in-memory store, watched: it counts reads, remembers which names exist so
// a test can list them, and can be told to fail like a locked keyring.
class WatchedStore : public platform::CredentialStore {
 public:
  // Counts the call before looking at broken, so refused reads are counted too. A test compares
  // reads before and after a command to prove that the store was not reached.
  Result<std::optional<std::string>> read(std::string_view entry) override {
    std::lock_guard lock(mu);
    ++reads;
    if (broken) return fail("Platform secure storage failure: locked");
    return inner->read(entry);
  }
  // The name is noted only once the inner store has accepted the secret, so a failed write leaves
  // no name behind.
  Result<void> write(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mu);
    if (broken) return fail("Platform secure storage failure: locked");
    auto r = inner->write(entry, secret);
    if (r) names.insert(std::string(entry));
    return r;
  }
  // Forgets the name only after the inner store has agreed. Removing an entry that does not exist
  // changes nothing in names.
  Result<void> remove(std::string_view entry) override {
    std::lock_guard lock(mu);
    if (broken) return fail("Platform secure storage failure: locked");
    auto r = inner->remove(entry);
    if (r) names.erase(std::string(entry));
    return r;
  }

  // Goes through write, so it takes the lock itself and fails the test while broken is set.
  // Entries have to be put before a test breaks the store.
  void put(const std::string& name, const std::string& value) { ASSERT_TRUE(write(name, value).ok()); }
  void erase(const std::string& name) { ASSERT_TRUE(remove(name).ok()); }
  // Asks inner directly: calling read here would lock mu a second time, add to reads and fail
  // while broken is set. Entries with an empty value are included. The result is a copy, so it
  // does not follow later writes.
  std::map<std::string, std::string> entries() {
    std::lock_guard lock(mu);
    std::map<std::string, std::string> out;
    for (const auto& name : names) {
      auto value = inner->read(name);
      if (value && value->has_value()) out[name] = **value;
    }
    return out;
  }

  // The store that really holds the secrets. Going through it directly leaves out the count, the
  // names and the broken flag.
  std::unique_ptr<platform::CredentialStore> inner = platform::make_memory_credential_store();
  std::mutex mu;
  std::set<std::string> names;
  // While set, read, write and remove all fail with the same message and leave the entries as they
  // are.
  bool broken = false;
  int reads = 0;
};

using test::RecordingSink;

// Builds credentials and keys over one watched store, so that a test acts through keys or a
// command and then checks the raw entries in store. Members are built in the order they are
// declared: credentials needs store, and keys needs credentials. Commands receive a caller made of
// a window name and context, and the window name decides what they permit.
class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() : store(std::make_shared<WatchedStore>()) {}

  // When a coroutine throws, co_spawn still passes a default-built value along with the exception,
  // so its result type must be default constructible. An optional is, whatever T is.
  template <class T>
  static Task<std::optional<T>> wrap(Task<T> task) {
    co_return co_await std::move(task);
  }
  // Starts the task on the runtime's threads and blocks the test until it ends. An exception
  // thrown in the task comes out of get().
  template <class T>
  T run(Task<T> task) {
    return std::move(*asio::co_spawn(runtime.executor(), wrap(std::move(task)), asio::use_future).get());
  }
  ipc::Caller caller(std::string_view window) { return ipc::Caller(window, context); }

  std::shared_ptr<WatchedStore> store;
  Credentials credentials{store};
  StoredKeys keys{credentials, providers::commands::provider_key_rows()};
  AsyncRuntime runtime{2, 2};
  ipc::StateRegistry state;
  RecordingSink sink;
  // Holds the addresses of state, sink and runtime, so it is declared after them and goes away
  // before them.
  ipc::DispatchContext context{&state, &sink, &runtime};
};

TEST(CredentialEntryNoStore, ReportsThatTheStoreIsMissing) {
  // Built without a store. Asking for an entry gives an error, while keys.get has no error to give
  // and answers with no key.
  const Credentials none;
  auto entry = none.entry("provider-openai");
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().message, "The credential store is not available.");
  StoredKeys keys{none, providers::commands::provider_key_rows()};
  EXPECT_FALSE(keys.get("provider-openai").has_value());
}

TEST(CredentialSecretService, SplitSecretsRoundTripInTheRealSecretService) {
  QV_REQUIRE_TEST_KEYRING();
  auto opened = platform::open_secret_service_store(std::chrono::seconds(10));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const Credentials credentials(std::shared_ptr<platform::CredentialStore>(std::move(opened).value()));
  // The random part keeps the entries of this run apart from others in the same real keyring.
  const std::string name = "settings-test-" + random_hex(6);
  // 3000 units exceed the 1280 that fit one entry, so this secret is stored in parts; writing
  // small afterwards has to leave a single entry that reads back alone.
  const std::string big(3000, 's');
  ASSERT_TRUE(write_split_secret(credentials, name, big).ok());
  EXPECT_EQ(read_split_secret(credentials, name).value(), std::optional<std::string>(big));
  ASSERT_TRUE(write_split_secret(credentials, name, "small").ok());
  EXPECT_EQ(read_split_secret(credentials, name).value(), std::optional<std::string>("small"));
  ASSERT_TRUE(remove_split_secret(credentials, name).ok());
  EXPECT_EQ(read_split_secret(credentials, name).value(), std::nullopt);
}

TEST_F(CredentialsTest, EntriesReadWriteAndRemove) {
  auto entry = credentials.entry("channel-telegram-1");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(store->reads, 0) << "opening touches nothing";
  ASSERT_TRUE(entry->write("token").ok());
  EXPECT_EQ(entry->read().value(), std::optional<std::string>("token"));
  ASSERT_TRUE(entry->remove().ok());
  // Removing an entry that is already gone is a success, so callers need not check first.
  ASSERT_TRUE(entry->remove().ok());
  EXPECT_EQ(entry->read().value(), std::nullopt);
}

TEST_F(CredentialsTest, LargeSecretsAreSplitIntoNumberedParts) {
  // 1280 units fit; one more splits. "€" is one unit in three bytes, "😀" two units in four.
  const std::string fits(1280, 'a');
  ASSERT_TRUE(write_split_secret(credentials, "connector-x", fits).ok());
  // Exactly 1280 units still fit, so no entry with a part count appears.
  EXPECT_EQ(store->entries().count("connector-x-parts"), 0u);
  EXPECT_EQ(read_split_secret(credentials, "connector-x").value(), std::optional<std::string>(fits));

  std::string big;
  for (int n = 0; n < 1000; ++n) big += "€😀a";  // 4 units per round
  // 1000 rounds of 4 units make 4000, and 4000 / 1280 rounds up to 4 parts. Counting bytes, 8 per
  // round, would give 8000 and so 7 parts.
  ASSERT_TRUE(write_split_secret(credentials, "connector-x", big).ok());
  EXPECT_EQ(store->entries().count("connector-x"), 0u) << "the single entry gives way to the parts";
  // The count is stored as decimal text under the name with -parts, and the parts themselves are
  // numbered from 1.
  EXPECT_EQ(store->entries().at("connector-x-parts"), "4");
  for (int n = 1; n <= 4; ++n) {
    const std::string part = store->entries().at("connector-x-" + std::to_string(n));  // entries() is a copy
    std::size_t units = 0;
    // Walks the UTF-8 text by lead byte and counts UTF-16 units. From 0xF0 a character has 4 bytes
    // and counts 2 units; from 0xE0 it has 3 bytes, from 0xC0 2 and below that 1, each counting 1
    // unit. So one round of the text above has 8 bytes and 1 + 2 + 1 = 4 units.
    for (std::size_t i = 0; i < part.size();) {
      auto c = static_cast<unsigned char>(part[i]);
      units += c >= 0xF0 ? 2 : 1;
      i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    }
    EXPECT_LE(units, kSecretPartUnits);
  }
  EXPECT_EQ(read_split_secret(credentials, "connector-x").value(), std::optional<std::string>(big));

  // Shrinking to two parts removes the stale third and fourth; back to one entry removes all.
  std::string smaller(2000, 'b');
  // 2000 units are 1280 + 720, so two parts.
  ASSERT_TRUE(write_split_secret(credentials, "connector-x", smaller).ok());
  EXPECT_EQ(store->entries().at("connector-x-parts"), "2");
  EXPECT_EQ(store->entries().count("connector-x-3"), 0u);
  EXPECT_EQ(read_split_secret(credentials, "connector-x").value(), std::optional<std::string>(smaller));
  ASSERT_TRUE(write_split_secret(credentials, "connector-x", "short").ok());
  EXPECT_EQ(store->entries(), (std::map<std::string, std::string>{{"connector-x", "short"}}));

  ASSERT_TRUE(write_split_secret(credentials, "connector-y", big).ok());
  // The count still says 4 while the second part is missing. The read has to report that, since
  // joining the rest would return a wrong secret as if it were right.
  store->erase("connector-y-2");
  auto damaged = read_split_secret(credentials, "connector-y");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message, "The stored secret connector-y is damaged.");
  // Removal also works on a damaged secret, so a user can get rid of it and store it again.
  ASSERT_TRUE(remove_split_secret(credentials, "connector-y").ok());
  ASSERT_TRUE(remove_split_secret(credentials, "connector-x").ok());
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(read_split_secret(credentials, "connector-x").value(), std::nullopt);
}

TEST_F(CredentialsTest, StoredKeyNamesThatAreAccepted) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // Names must match exactly, including case. An empty or unknown provider after the prefix is
  // refused, and so are providers that use a sign-in, such as cursor. openai-api-key is refused as
  // a name of its own although provider-openai still reads the entry stored under it.
  for (const auto& c : {Case{"gif-giphy", true}, Case{"hub-session", true}, Case{"anthropic-api-key", true},
                        Case{"provider-custom", true}, Case{"provider-typesafe", true}, Case{"provider-openai", true},
                        Case{"provider-anthropic", true}, Case{"provider-cursor", false},
                        Case{"provider-github-copilot", false}, Case{"provider-", false},
                        Case{"provider-no-such-provider", false}, Case{"openai-api-key", false},
                        Case{"vault-password-v1", false}, Case{"Gif-giphy", false}}) {
    EXPECT_EQ(keys.entry(c.name).has_value(), c.accepted) << c.name;
  }
  for (const char* id : {"cursor", "openai-codex", "google-antigravity", "muse-code", "xai-oauth", "kimi-code",
                         "github-copilot", "google-gemini-cli"})
    EXPECT_TRUE(is_account_provider(id)) << id;
  EXPECT_FALSE(is_account_provider("openai"));
}

TEST_F(CredentialsTest, OlderNamesAreReadAndClearedWithTheKey) {
  // Only the older name is stored, so get has to fall back to it when provider-openai is missing.
  store->put("openai-api-key", "sk-old");
  EXPECT_EQ(keys.get("provider-openai"), "sk-old");
  EXPECT_TRUE(run(stored_keys_list(caller("settings"), keys)).ok());
  EXPECT_EQ(secret_present(caller("settings"), keys, "provider-openai").value(), Json(true));
  // Clearing must take the older name along, or the next get would fall back to sk-old and the key
  // would seem to return.
  ASSERT_TRUE(secret_clear(caller("settings"), keys, "provider-openai").ok());
  EXPECT_TRUE(store->entries().empty());
  // Gives the older entry name belonging to a key, and nothing for a provider that has none.
  EXPECT_EQ(stored_key_entry_name("provider-google"), "google-api-key");
  EXPECT_EQ(stored_key_entry_name("provider-mistral"), std::nullopt);

  store->put("provider-anthropic", "");
  store->put("anthropic-api-key", "sk-ant");
  EXPECT_EQ(keys.get("provider-anthropic"), "sk-ant") << "an empty value counts as absent";
  store->broken = true;
  EXPECT_EQ(keys.get("provider-anthropic"), std::nullopt) << "errors read as none";
}

// A removal the store refuses leaves the key where a read still finds it: the reply keeps the
// Part's outcome, and the log names the entry left behind.
TEST(StoredKeysRemoval, AnEntryTheStoreKeepsIsLogged) {
  test::TempAppDirs dirs;
  auto flaky = std::make_shared<test::FlakyStore>();
  StoredKeys keys{Credentials(flaky), providers::commands::provider_key_rows()};
  struct Case {
    const char* name;
    // The one entry whose removal the store refuses; the other of the two names can be removed.
    const char* refused;
    // Chooses the way in: true calls clear, false calls set with an empty value, which also means
    // removal.
    bool clear;
    bool ok;
    const char* logged;
  } cases[] = {
      {"an empty value, the key refused", "provider-openai", false, true, "provider-openai"},
      {"an empty value, the older name refused", "openai-api-key", false, true, "openai-api-key"},
      {"a clear, the older name refused", "openai-api-key", true, true, "openai-api-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled again in each round because the round before removed one of the two names.
    ASSERT_TRUE(flaky->inner->write("provider-openai", "sk-new"));
    ASSERT_TRUE(flaky->inner->write("openai-api-key", "sk-old"));
    flaky->refused_entry = c.refused;
    // The log keeps growing over the cases, so each search starts where the log ended before.
    // Without that, the third case would pass on the line of the second, since both name
    // openai-api-key.
    const std::size_t before = dirs.log_text().size();
    auto done = c.clear ? keys.clear("provider-openai") : keys.set("provider-openai", "");
    EXPECT_EQ(done.ok(), c.ok);
    EXPECT_NE(dirs.log_text().find(fmt::format("ui  the stored key {} could not be removed: The keyring is locked.",
                                               c.logged),
                                   before),
              std::string::npos)
        << dirs.log_text();
    EXPECT_TRUE(keys.get("provider-openai").has_value()) << "what the store kept is still read";
    flaky->refused_entry.clear();
  }
}

TEST_F(CredentialsTest, SecretCommands) {
  auto island = caller("island");
  auto settings = caller("settings");
  auto workspace = caller("workspace");

  ASSERT_TRUE(secret_set(settings, keys, "provider-custom", "sk-1").ok());
  EXPECT_EQ(store->entries().at("provider-custom"), "sk-1");
  ASSERT_TRUE(secret_set(workspace, keys, "provider-typesafe", "t").ok());
  // A sign-in provider keeps no key here, so the name is refused as unknown even for a window that
  // may save secrets.
  auto cursor = secret_set(settings, keys, "provider-cursor", "x");
  ASSERT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.error().message, "unknown key provider-cursor");
  auto refused = secret_set(island, keys, "provider-custom", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Only Settings and Workspace can save a secret.");

  EXPECT_EQ(secret_present(settings, keys, "provider-custom").value(), Json(true));
  int reads = store->reads;
  // The key is stored, as the settings window has just seen, yet another window is told false and
  // gets no error.
  EXPECT_EQ(secret_present(island, keys, "provider-custom").value(), Json(false));
  EXPECT_EQ(store->reads, reads) << "other windows never reach the store";

  // Stored under the older name only, so setting provider-anthropic to an empty value has to reach
  // that entry too.
  store->put("anthropic-api-key", "old");
  ASSERT_TRUE(secret_set(settings, keys, "provider-anthropic", "").ok()) << "an empty value clears";
  EXPECT_EQ(store->entries().count("anthropic-api-key"), 0u);
  ASSERT_TRUE(secret_set(settings, keys, "gif-giphy", "").ok()) << "clearing nothing succeeds";

  auto clear_refused = secret_clear(island, keys, "provider-custom");
  ASSERT_FALSE(clear_refused.ok());
  EXPECT_EQ(clear_refused.error().message, "Only Settings can clear a secret.");
  auto unknown = secret_clear(settings, keys, "provider-");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown key provider-");
  // From here each store call fails. The commands that change a key must hand on the store's
  // message, whereas get hides a failure and answers with none.
  store->broken = true;
  auto broken = secret_clear(settings, keys, "provider-custom");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "Platform secure storage failure: locked");
  auto broken_set = secret_set(settings, keys, "provider-custom", "v");
  ASSERT_FALSE(broken_set.ok());
  EXPECT_EQ(broken_set.error().message, "Platform secure storage failure: locked");
}

TEST_F(CredentialsTest, HostIdentityIsCreatedOnceAndKept) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Eight threads ask while nothing is stored yet. If two of them each made an identity, the set
  // below would hold two values. Should every call fail, the set would still hold one, the word
  // failed, and the check for 45 characters catches that.
  for (auto& id : ids) threads.emplace_back([this, &id] { id = keys.host_id().value_or(std::string("failed")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  const std::string& id = ids[0];
  // urn:uuid: has 9 characters and a UUID 36, which makes 45. Counted within the UUID, position 14
  // is the version digit, 4 for a random one, and position 19 the variant, one of 8, 9, a or b.
  // Its dashes at 8, 13, 18 and 23 are at 17, 22, 27 and 32 here.
  ASSERT_EQ(id.size(), 45u) << id;
  EXPECT_TRUE(id.starts_with("urn:uuid:"));
  EXPECT_EQ(id[9 + 14], '4');
  EXPECT_NE(std::string("89ab").find(id[9 + 19]), std::string::npos);
  for (std::size_t at : {17u, 22u, 27u, 32u}) EXPECT_EQ(id[at], '-');
  EXPECT_EQ(store->entries().at("oauth-host-id"), id);
  store->put("oauth-host-id", "");
  EXPECT_EQ(keys.host_id().value(), "") << "a stored identity is used as stored";
}

TEST_F(CredentialsTest, OverviewListsWhatIsStoredInItsOrder) {
  store->put("provider-openai", "op://vault/openai/key");
  // Stored under its older name but listed as provider-anthropic.
  store->put("anthropic-api-key", "sk-ant");
  store->put("provider-custom", "sk-c");
  store->put("provider-cursor", "signed-in");  // a sign-in provider is never listed
  store->put("hub-device-token", "t");
  // An empty value counts as nothing stored, so no line for gif-giphy is expected.
  store->put("gif-giphy", "");
  struct Connectors final : ConnectorKeySource {
    Result<std::vector<ConnectorKeyFacts>> connector_keys() const override {
      // c1 has no name and an empty JSON object, so it gives one line, shown as App. c2 has no key
      // but a sign-in and a filled object, which gives two lines, connector-oauth-c2 and
      // connector-mcp-c2. c3 has nothing stored and gives no line.
      return std::vector<ConnectorKeyFacts>{{"c1", "", false, "op://v/i/f", false, "{}"},
                                            {"c2", "Drive", true, std::nullopt, true, R"({"TOKEN":"x"})"},
                                            {"c3", "Off", true, std::nullopt, false, std::nullopt}};
    }
  } connectors;
  struct Channels final : ChannelKeySource {
    Result<std::vector<ChannelKeyFacts>> channel_keys() const override {
      // t1 has the same text as name and service, so it is shown once; s1 differs and becomes Team
      // · Slack, with Token for its missing label. x1 has a blank name and no service, so it falls
      // back to Channel and Token. n1 has no entries and gives no line.
      return std::vector<ChannelKeyFacts>{{"t1", "Telegram", "Telegram", {std::string("Bot token")}},
                                          {"s1", "Team", "Slack", {std::string("Bot token"), std::nullopt}},
                                          {"x1", "  ", std::nullopt, {std::string("ignored")}},
                                          {"n1", "Nothing stored", "Slack", {}}};
    }
  } channels;
  keys.set_connector_source(&connectors);
  keys.set_channel_source(&channels);
  auto lines = keys.overview();
  // Both sources are locals of this test, while keys belongs to the fixture and keeps only
  // pointers, so they are taken back as soon as the lines are made.
  keys.set_connector_source(nullptr);
  keys.set_channel_source(nullptr);
  std::vector<std::string> ids;
  for (const auto& l : lines) ids.push_back(l.id);
  // The order is fixed by group and not by time of storing: provider-openai was stored first and
  // comes second, and hub-device-token stands last after the connectors and channels.
  EXPECT_EQ(ids, (std::vector<std::string>{"provider-anthropic", "provider-openai", "provider-custom", "connector-c1",
                                           "connector-oauth-c2", "connector-mcp-c2", "channel-t1", "channel-s1",
                                           "channel-x1", "hub-device-token"}));
  EXPECT_EQ(stored_key_info_to_json(lines[1], credentials.place()),
            (OrderedJson{{"id", "provider-openai"},
                         {"group", "providers"},
                         {"name", "OpenAI"},
                         {"kinds", {"API key"}},
                         {"place", "Memory for this run (not saved)"},
                         {"reference", true},
                         {"removal", {{"kind", "secret"}, {"key", "provider-openai"}}}}));
  EXPECT_EQ(lines[2].name, "Custom gateway");
  EXPECT_EQ(lines[3].name, "App");
  EXPECT_TRUE(lines[3].reference);
  // lines[5] is connector-mcp-c2: it is listed, but its removal is null, so the reply carries no
  // way to remove it.
  EXPECT_EQ(stored_key_info_to_json(lines[5], credentials.place())["removal"], OrderedJson(nullptr));
  EXPECT_EQ(lines[6].name, "Telegram");
  EXPECT_EQ(lines[7].name, "Team · Slack");
  EXPECT_EQ(lines[7].kinds, (std::vector<std::string>{"Bot token", "Token"}));
  EXPECT_EQ(lines[8].name, "Channel");
  EXPECT_EQ(lines[8].kinds, std::vector<std::string>{"Token"});
  EXPECT_EQ(stored_key_info_to_json(lines[8], credentials.place())["removal"],
            (OrderedJson{{"kind", "channel"}, {"id", "x1"}}));
  EXPECT_EQ(lines[9].name, "Team server");
  EXPECT_EQ(lines[9].kinds, std::vector<std::string>{"This computer's sign-in"});
}

TEST_F(CredentialsTest, StoredKeysListAnswersOnlyTheSettingsWindows) {
  store->put("gif-giphy", "g");
  auto list = run(stored_keys_list(caller("workspace"), keys));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "gif-giphy");
  auto refused = run(stored_keys_list(caller("island"), keys));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Only Settings can list stored keys.");
}

// A store that says where it keeps its entries, as the Secret Service does.
class PlacedStore : public WatchedStore {
 public:
  // Only the place differs; reading and writing stay in memory, so the wording can be checked
  // without a keyring.
  std::string_view place() const override { return platform::kSecretServicePlace; }
};

TEST_F(CredentialsTest, EachStoredKeysReadsOnlyTheStoreItWasGiven) {
  auto other_store = std::make_shared<PlacedStore>();
  StoredKeys other{Credentials(other_store), providers::commands::provider_key_rows()};
  ASSERT_TRUE(other.set("gif-giphy", "g-other").ok());
  // Each store now holds one key that the other lacks. Anything shared between the two StoredKeys
  // objects would let one of them find the other's key.
  store->put("provider-custom", "sk-mine");
  EXPECT_EQ(other.get("gif-giphy"), "g-other");
  EXPECT_EQ(keys.get("gif-giphy"), std::nullopt);
  EXPECT_EQ(other.get("provider-custom"), std::nullopt);
  EXPECT_EQ(keys.get("provider-custom"), "sk-mine");
  EXPECT_FALSE(store->entries().contains("gif-giphy"));
  EXPECT_EQ(other_store->entries().at("gif-giphy"), "g-other");

  // The list says where the entries of its own store are kept.
  auto mine = run(stored_keys_list(caller("settings"), keys));
  auto theirs = run(stored_keys_list(caller("settings"), other));
  ASSERT_TRUE(mine.ok() && theirs.ok());
  ASSERT_EQ(mine->size(), 1u);
  ASSERT_EQ(theirs->size(), 1u);
  // The watched store names no place of its own, so this is the text for entries kept in memory.
  EXPECT_EQ((*mine)[0]["place"], "Memory for this run (not saved)");
  EXPECT_EQ((*theirs)[0]["place"], "Secret Service");
  EXPECT_EQ((*theirs)[0]["id"], "gif-giphy");
}

TEST_F(CredentialsTest, BackupCommandsCheckTheWindowAndAnnounceARestore) {
  test::TempAppDirs dirs;
  Backups backups;
  // The three calls run while the vector is built, each from a window that may not use the
  // command; the loop then only compares the messages.
  for (const auto& [call, sentence] : std::vector<std::pair<Result<OrderedJson>, std::string>>{
           {run(backup_now(caller("island"), backups)), "Only Settings or the Workspace can make backups."},
           {run(backup_restore(caller("transcript"), backups, "2026-01-01")), "Only Settings or the Workspace can restore backups."},
           {backup_list(caller("secure-login")), "Only Settings or the Workspace can read backups."}}) {
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().message, sentence);
  }
  EXPECT_EQ(backup_list(caller("settings")).value(), OrderedJson::array());
  {
    // The inner block closes the database connection before the backup starts.
    std::filesystem::create_directories(dirs.data());
    auto db = Db::open(dirs.data() / "tasks.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER)").ok());
  }
  auto made = run(backup_now(caller("settings"), backups));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ((*made)["files"], 1);
  // Taken from the reply because backup_now is given no clock and uses the present date.
  std::string day = (*made)["day"];
  auto listed = backup_list(caller("workspace"));
  ASSERT_TRUE(listed.ok());
  // Every store was copied, so the reply has no notCopied and equals the listed day field for
  // field.
  EXPECT_EQ(*listed, OrderedJson::array({*made}));

  auto restored = run(backup_restore(caller("workspace"), backups, day));
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(*restored, OrderedJson(1));
  // Exactly one event: neither the refused calls nor the backup announced anything. The event
  // carries the number of restored stores.
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0], (std::pair<std::string, Json>{"backup-restored", Json(1)}));
  auto refused = run(backup_restore(caller("settings"), backups, "yesterday"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Pick one of the listed days.");
  EXPECT_EQ(sink.events.size(), 1u) << "no event after a failed restore";
}

TEST_F(CredentialsTest, CommandsRegisterWithTheirArgumentKeys) {
  ipc::CommandRegistry registry;
  register_commands(registry);
  ASSERT_TRUE(registry.status().ok()) << registry.status().error().message;
  struct Expect {
    const char* name;
    ipc::CommandKind kind;
    std::vector<std::string> keys;
  };
  // The three async commands are those that the tests here call through run; the others answer
  // directly. The keys are the argument names a window has to send, so renaming one breaks its
  // callers.
  for (const auto& e : {Expect{"backup_now", ipc::CommandKind::async, {}},
                        Expect{"backup_restore", ipc::CommandKind::async, {"day"}},
                        Expect{"backup_list", ipc::CommandKind::sync, {}},
                        Expect{"secret_present", ipc::CommandKind::sync, {"key"}},
                        Expect{"secret_set", ipc::CommandKind::sync, {"key", "value"}},
                        Expect{"secret_clear", ipc::CommandKind::sync, {"key"}},
                        Expect{"stored_keys_list", ipc::CommandKind::async, {}}}) {
    auto entry = registry.find(e.name);
    ASSERT_NE(entry, nullptr) << e.name;
    EXPECT_EQ(entry->kind, e.kind) << e.name;
    EXPECT_EQ(entry->keys, e.keys) << e.name;
  }
  // Equals the number of rows in the table above, so a command added to register_commands fails
  // here until it is listed too.
  EXPECT_EQ(registry.size(), 7u);
}

}  // namespace
}  // namespace qv::settings
