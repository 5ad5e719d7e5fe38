// Channel secrets in the credential store (the in-memory one, and one whose reads can be
// made to fail as a locked or unreachable keyring does), and the readers of settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "app/channels/secrets.h"
#include "app/platform/credentials.h"
#include "app/settings/stored_keys.h"
#include "app/core/random.h"
#include "tests/support/flaky_store.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

// A well-formed connection id, 32 lowercase hex characters. The refusal cases below bend it by
// dropping its first character or by ending it in a g.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

class ChannelSecrets : public ::testing::Test {
 protected:
  // Reads the wrapped store directly, so what is really kept can be checked without passing
  // through the wrapper's failures. A failed read and an absent entry both come back as nullopt
  // here.
  std::optional<std::string> raw(std::string_view entry) { return store->inner->read(entry).value_or(std::nullopt); }

  // Declared first, so it is set up before the store and the credentials and outlives them.
  test::TempAppDirs dirs;
  // Shared with the credentials below, which must be declared after it. The tests keep this handle
  // to switch failures on and to read the count of writes while the code under test uses the same
  // object.
  std::shared_ptr<test::FlakyStore> store = std::make_shared<test::FlakyStore>();
  settings::Credentials credentials{store};
};

// The entry is named channel-, the connection id, a dash and the field. The value is kept byte for
// byte: the spaces around xoxb-1 survive both the store and the read.
TEST_F(ChannelSecrets, StoresReadsAndDeletesUnderTheirEntries) {
  ASSERT_TRUE(store_channel_secret(credentials, kId, "bot_token", "  xoxb-1  ").ok());
  EXPECT_EQ(raw("channel-0123456789abcdef0123456789abcdef-bot_token"), "  xoxb-1  ");
  EXPECT_EQ(read_channel_secret(credentials, kId, "bot_token"), "  xoxb-1  ");
  EXPECT_TRUE(channel_secret_present(credentials, kId, "bot_token"));
  ASSERT_TRUE(delete_channel_secret(credentials, kId, "bot_token").ok());
  EXPECT_FALSE(channel_secret_present(credentials, kId, "bot_token"));
  // Deleting what was never stored succeeds.
  EXPECT_TRUE(delete_channel_secrets(credentials, kId, {"a", "b", "_session"}).ok());
}

TEST_F(ChannelSecrets, RefusesBlankValuesAndMalformedNames) {
  auto blank = store_channel_secret(credentials, kId, "token", "   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "Enter a channel credential first.");
  struct Case {
    std::string id, key, error;
  };
  // The id is checked before the field: g123 with "bad key" breaks both rules and gets the message
  // about the id. Store and delete give the same error for the same name.
  for (const auto& c : {Case{std::string(kId.substr(1)), "token", "Invalid channel connection ID."},
                        Case{"0123456789abcdef0123456789abcdeg", "token", "Invalid channel connection ID."},
                        Case{"g123", "bad key", "Invalid channel connection ID."},
                        Case{std::string(kId), "bad key", "Invalid channel credential field."},
                        Case{std::string(kId), "", "Invalid channel credential field."},
                        Case{std::string(kId), std::string(33, 'k'), "Invalid channel credential field."}}) {
    auto stored = store_channel_secret(credentials, c.id, c.key, "value");
    ASSERT_FALSE(stored.ok()) << c.id << " " << c.key;
    EXPECT_EQ(stored.error().message, c.error) << c.id << " " << c.key;
    auto deleted = delete_channel_secret(credentials, c.id, c.key);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message, c.error);
    // The plain read has no error to give, so a malformed name looks the same as a secret that is
    // not there.
    EXPECT_FALSE(read_channel_secret(credentials, c.id, c.key));
  }
  // 32 characters is the longest field name accepted; the case above with 33 is refused. The count
  // of one write that follows belongs to this call, which shows that the blank value and the six
  // malformed names were turned away before they reached the store.
  EXPECT_TRUE(store_channel_secret(credentials, kId, std::string(32, 'k'), "v").ok());
  EXPECT_EQ(store->writes.load(), 1);
}

TEST_F(ChannelSecrets, TheOlderSingleEntryMovesToTheTokenField) {
  ASSERT_TRUE(store->inner->write("channel-0123456789abcdef0123456789abcdef", "123:old").ok());
  // The read itself does the move: with no -token entry it falls back to the entry without a
  // field, writes that value under -token and removes the older one. The two raw reads below check
  // both halves.
  EXPECT_EQ(read_channel_secret(credentials, kId, "token"), "123:old");
  EXPECT_EQ(raw("channel-0123456789abcdef0123456789abcdef-token"), "123:old");
  EXPECT_FALSE(raw("channel-0123456789abcdef0123456789abcdef"));
  // Other fields never read the older entry.
  ASSERT_TRUE(store->inner->write("channel-0123456789abcdef0123456789abcdef", "x").ok());
  EXPECT_FALSE(read_channel_secret(credentials, kId, "app_token"));
  // Storing the token removes the older entry.
  ASSERT_TRUE(store_channel_secret(credentials, kId, "token", "123:new").ok());
  EXPECT_FALSE(raw("channel-0123456789abcdef0123456789abcdef"));
}

// The older single entry the store will not remove: a token deleted would still be read
// through it, so the delete fails; a token stored or moved over is read first, and the
// leftover is logged.
TEST_F(ChannelSecrets, AnOlderEntryTheStoreKeepsFailsTheDeleteAndIsLogged) {
  const std::string older = "channel-0123456789abcdef0123456789abcdef";
  // Removing this entry through the wrapper fails with "The keyring is locked." The older entry is
  // seeded through inner.
  store->refused_entry = older;
  struct Case {
    const char* name;
    std::function<Result<void>()> act;
    bool ok;
    // What the token reads as after the act. In the first case it is still 123:old, which is why
    // that delete may not report success.
    std::optional<std::string> read;
  } cases[] = {
      {"the token's delete", [&] { return delete_channel_secret(credentials, kId, "token"); }, false, "123:old"},
      {"a new token", [&] { return store_channel_secret(credentials, kId, "token", "123:new"); }, true, "123:new"},
      {"the move of the older entry",
       [&] {
         // The case before left 123:new under -token, and the token entry is read first. It is
         // taken out through inner so that the read after the act has to fall back to the older
         // entry; that read, not this act, performs the move.
         EXPECT_TRUE(store->inner->remove("channel-0123456789abcdef0123456789abcdef-token"));
         return Result<void>(ok());
       },
       true, "123:old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->inner->write(older, "123:old").ok());
    // The log grows over the cases and the expected line is the same in each, so the search starts
    // at the length the log had before this act.
    const std::size_t before = dirs.log_text().size();
    auto done = c.act();
    EXPECT_EQ(done.ok(), c.ok);
    EXPECT_EQ(done ? std::string() : done.error().message, c.ok ? "" : "The keyring is locked.");
    EXPECT_EQ(read_channel_secret(credentials, kId, "token"), c.read);
    // Looked up after the read, because in the last case it is the read that moves the token and
    // logs the leftover.
    const bool logged = dirs.log_text().find("the older channel token of " + std::string(kId) +
                                                 " could not be removed: The keyring is locked.",
                                             before) != std::string::npos;
    EXPECT_TRUE(logged) << dirs.log_text();
  }
}

TEST_F(ChannelSecrets, AFailedReadNeverOverwritesTheTokenWithTheOlderEntry) {
  ASSERT_TRUE(store->inner->write("channel-0123456789abcdef0123456789abcdef-token", "123:current").ok());
  ASSERT_TRUE(store->inner->write("channel-0123456789abcdef0123456789abcdef", "123:old").ok());
  // While reads fail, a token that exists cannot be told from one that is absent. If the failure
  // were taken as absence, 123:old would be moved over 123:current.
  store->fail_reads = true;
  EXPECT_FALSE(read_channel_secret(credentials, kId, "token"));
  // The checked read reports the failure as an error, where the plain one above just gives
  // nothing.
  auto checked = read_channel_secret_checked(credentials, kId, "token");
  EXPECT_FALSE(checked.ok());
  store->fail_reads = false;
  // The two entries above were seeded through inner and are not counted, so zero means the failed
  // reads wrote nothing.
  EXPECT_EQ(store->writes.load(), 0);
  EXPECT_EQ(raw("channel-0123456789abcdef0123456789abcdef-token"), "123:current");
  EXPECT_EQ(read_channel_secret(credentials, kId, "token"), "123:current");
}

TEST_F(ChannelSecrets, TheWebhookSecretIsMadeOnlyWhenTheStoreHasNone) {
  auto first = ingress_secret(credentials, kId);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // 48 hex characters, which is 24 bytes. The second call returns the same text, so the first one
  // stored it.
  EXPECT_EQ(first->size(), 48u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ingress_secret(credentials, kId).value_or(""), *first);

  constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";
  store->fail_reads = true;
  // Taken after the first secret was made, so the comparison below covers just the two calls with
  // failing reads.
  const int writes = store->writes.load();
  // This id has no secret and kId has one, yet both calls must fail: making a new secret on a
  // failed read could replace the one already in use.
  auto locked = ingress_secret(credentials, kOther);
  EXPECT_FALSE(locked.ok());
  auto kept = ingress_secret(credentials, kId);
  EXPECT_FALSE(kept.ok());
  EXPECT_EQ(store->writes.load(), writes);
  store->fail_reads = false;
  EXPECT_EQ(ingress_secret(credentials, kId).value_or(""), *first);
}

TEST_F(ChannelSecrets, SettingsCarryTheProvidersPresentSecrets) {
  ASSERT_TRUE(store_channel_secret(credentials, kId, "bot_token", "xoxb").ok());
  // Stored properly, but not a field of the slack provider, so the loaded settings leave it out.
  ASSERT_TRUE(store_channel_secret(credentials, kId, "unrelated", "zzz").ok());
  auto settings = load_channel_secrets(credentials, kId, "slack", OrderedJson{{"b", 1}, {"a", 2}});
  EXPECT_EQ(settings.provider, "slack");
  // OrderedJson keeps the order of insertion, so b stays before a; a plain json object would sort
  // its keys.
  EXPECT_EQ(settings.config.dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(settings.secrets, (std::map<std::string, std::string>{{"bot_token", "xoxb"}}));
  auto missing = required_secret(settings, "app_token");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Enter the App token.");
  EXPECT_EQ(required_secret(settings, "bot_token").value_or(""), "xoxb");
  // A field without a label of its own gets the general wording, where app_token above is named as
  // "App token".
  EXPECT_EQ(required_secret(settings, "nothing").error().message, "Enter the credential.");
  EXPECT_TRUE(load_channel_secrets(credentials, kId, "no-such", OrderedJson::object()).secrets.empty());
}

TEST(ChannelSettingsReaders, ReadTextsNumbersAndToggles) {
  ChannelSettings s;
  // The number 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer
  // can hold. The text " +993 " checks that spaces and a leading plus are accepted, "+" that a
  // sign without digits is not.
  s.config = OrderedJson{{"text", "  hi  "},  {"blank", "   "},   {"num", 993},  {"numtext", " +993 "},
                         {"neg", -1},         {"frac", 1.5},      {"sign", "+"}, {"big", "18446744073709551616"},
                         {"on", "  YES "},    {"off", "nope"},    {"flag", true}, {"arr", OrderedJson::array()}};
  s.secrets = {{"blank", "  "}, {"spaced", " s "}};
  EXPECT_EQ(config_text(s, "text"), "hi");
  EXPECT_FALSE(config_text(s, "blank"));
  EXPECT_FALSE(config_text(s, "num"));
  EXPECT_FALSE(config_text(s, "missing"));
  EXPECT_EQ(config_number(s, "num"), 993u);
  EXPECT_EQ(config_number(s, "numtext"), 993u);
  for (const char* key : {"neg", "frac", "sign", "big", "text", "missing"}) EXPECT_FALSE(config_number(s, key)) << key;
  EXPECT_TRUE(config_flag(s, "on", false));
  // A text that is no yes counts as false even when the default is true. The default decides when
  // the value is missing or, like the array below, is of a type that cannot be a flag.
  EXPECT_FALSE(config_flag(s, "off", true));
  EXPECT_TRUE(config_flag(s, "flag", false));
  EXPECT_TRUE(config_flag(s, "arr", true));
  EXPECT_FALSE(config_flag(s, "missing", false));
  EXPECT_FALSE(secret_text(s, "blank"));
  // A blank secret counts as none, but one with content keeps its spaces, unlike config_text,
  // which trims.
  EXPECT_EQ(secret_text(s, "spaced"), " s ");
}

TEST(ChannelSettingsReaders, ReadsThePhotonSidecarAddress) {
  auto url = [](const char* text) {
    ChannelSettings s;
    s.config = OrderedJson{{"url", text}};
    return photon_sidecar_url(s);
  };
  EXPECT_EQ(url("127.0.0.1:8789/").value_or(""), "http://127.0.0.1:8789");
  EXPECT_EQ(url("https://side.car//").value_or(""), "https://side.car");
  EXPECT_EQ(url("ftp://127.0.0.1:8789").error().message, "Enter the sidecar address, like http://127.0.0.1:8789.");
  // Nothing is left of this address after the scheme, so it is refused like a wrong scheme. A
  // blank setting has a message of its own.
  EXPECT_EQ(url("http:///").error().message, "Enter the sidecar address, like http://127.0.0.1:8789.");
  EXPECT_EQ(url("  ").error().message, "Enter the Photon sidecar address.");
}

}  // namespace
}  // namespace qv::channels

namespace qv::channels {
namespace {

// The same entries in the desktop's Secret Service (the private keyring of scripts/with-keyring).
TEST(ChannelSecretsInTheKeyring, StoreMoveAndDeleteThroughTheSecretService) {
  // Stands before the store is opened, because what follows writes to a Secret Service and not to
  // memory.
  QV_REQUIRE_TEST_KEYRING();
  auto opened = platform::open_secret_service_store(std::chrono::seconds(10));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<platform::CredentialStore> keyring(std::move(opened).value());
  settings::Credentials credentials(keyring);
  // 16 random bytes give the 32 hex characters an id needs, and a new id for each run keeps
  // entries left by another run out of the way.
  const std::string id = random_hex(16);
  ASSERT_TRUE(keyring->write("channel-" + id, "123:old").ok());
  EXPECT_EQ(read_channel_secret(credentials, id, "token"), "123:old");
  EXPECT_EQ(keyring->read("channel-" + id + "-token").value_or(std::nullopt), "123:old");
  EXPECT_FALSE(keyring->read("channel-" + id).value_or(std::nullopt));
  auto webhook = ingress_secret(credentials, id);
  ASSERT_TRUE(webhook.ok()) << webhook.error().message;
  EXPECT_EQ(ingress_secret(credentials, id).value_or(""), *webhook);
  // Also clears up after the test: the move has already removed the older entry, so these two are
  // what remains. The webhook secret lies under the field _ingress.
  ASSERT_TRUE(delete_channel_secrets(credentials, id, {"token", "_ingress"}).ok());
  EXPECT_FALSE(read_channel_secret(credentials, id, "token"));
  EXPECT_FALSE(read_channel_secret(credentials, id, "_ingress"));
}

}  // namespace
}  // namespace qv::channels
