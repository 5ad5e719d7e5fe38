// Saving a connection: the draft's refusals, the settings checks of the channels served on
// the inbound server, the row, the secrets and the restart, against a real channels.db in a
// temp folder and the in-memory credential store.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/channels/save.h"
#include "app/channels/secrets.h"
#include "app/channels/settings_check.h"
#include "app/channels/web/web_channels.h"
#include "tests/channels/channel_fixture.h"

namespace qv::channels {
using namespace web;
namespace {

using test_support::ChannelFixture;
using test_support::kConn;
using test_support::run_on;

// Thirty-two lowercase hex digits, the shape the save takes as a connection id; the refusal cases
// miss it by one character or by one letter. It differs from kConn, so a draft under it makes a
// new row.
constexpr std::string_view kFresh = "fedcba9876543210fedcba9876543210";
// Exactly 16 characters, the shortest signing secret the webhook check accepts, so a webhook case
// using it can only be refused for another field.
const std::string kSecret16 = "0123456789abcdef";

// Runs a draft through the same two steps for the tests below: parse_channel_draft, then
// channel_save on the fixture's runtime and state. The webhook, api-server and webchat probes call
// the real settings checks, so their sentences are under test; the telegram probe only counts and
// records, which lets a test tell whether a save ran the check and what settings it saw.
class SaveTest : public ChannelFixture {
 protected:
  // The probes are added before a test body runs, and each add is expected to succeed, so a
  // refused registration shows up here and not as a puzzling save result later.
  SaveTest() {
    // The check itself is an ordinary function; the coroutine around it only gives it the Task
    // shape the probe table takes.
    EXPECT_TRUE(state.probes.add("webhook", [](ChannelSettings s) -> Task<Result<void>> {
                  co_return check_webhook_settings(s);
                }).ok());
    EXPECT_TRUE(state.probes.add("api-server", [](ChannelSettings s) -> Task<Result<void>> {
                  co_return check_api_server_settings(s);
                }).ok());
    EXPECT_TRUE(state.probes.add("webchat", [](ChannelSettings s) -> Task<Result<void>> {
                  co_return check_webchat_settings(s);
                }).ok());
    // Counts the checks of a provider with a probe that always passes.
    EXPECT_TRUE(state.probes.add("telegram", [this](ChannelSettings s) -> Task<Result<void>> {
                  ++telegram_checks;
                  // Kept as a copy so a test can look at the secrets the check was given. It has
                  // no lock, so read it only after save() has returned.
                  last_checked = s;
                  co_return ok();
                }).ok());
  }

  // Returns the listed row on success, or the error of whichever step refused. The window defaults
  // to the one allowed to manage channels; only the refusal cases pass another.
  Result<OrderedJson> save(const Json& draft, std::string window = "settings") {
    auto parsed = parse_channel_draft(draft);
    // A draft the reader refuses never reaches channel_save, so its error comes back in the same
    // form as a refusal by the save.
    if (!parsed) return std::move(parsed).error();
    std::function<settings::Settings()> live = [] { return settings::default_settings(); };
    return run_on(runtime, channel_save(window, state, std::move(live), std::move(*parsed)));
  }

  // Reads the credential store directly, so a test sees the value as stored; the save's answer
  // lists only the names of the secrets present.
  std::optional<std::string> secret(std::string_view id, std::string_view key) {
    return read_channel_secret(state.credentials(), id, key);
  }

  // Atomic because the probe adds to it inside a coroutine on the runtime while the test body
  // reads it.
  std::atomic<int> telegram_checks{0};
  ChannelSettings last_checked;
};

// A draft that is complete apart from the provider's own fields. It carries no id, so it asks for
// a new connection until a test adds one.
Json draft(std::string provider, Json config = Json::object(), Json secrets = Json::object()) {
  return Json{{"provider", provider}, {"name", "My channel"}, {"companionId", "quon"}, {"enabled", false},
              {"config", config},     {"secrets", secrets}};
}

TEST_F(SaveTest, RefusalsWriteNothing) {
  connection("telegram", "{}", kConn);
  // This stored token is what the credential reuse case collides with. That case sends it with a
  // space on either side, so the comparison has to be made on the trimmed value.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "123:taken").ok());
  const std::string long_name(81, 'n');
  struct Case {
    std::string what;
    Json draft;
    std::string window;
    std::string sentence;
  };
  // Takes the draft by value, so the change stays in the returned copy.
  auto with = [](Json d, const std::string& key, Json value) {
    d[key] = std::move(value);
    return d;
  };
  // Several cases sit one step past a limit: 81 characters where 80 pass, a 15-character key where
  // 16 pass, a 31-character id, and a port of 18446744073709551616, one more than the largest
  // unsigned 64-bit number. Each changes one thing in an otherwise acceptable draft, so the
  // expected sentence points at that rule.
  const std::vector<Case> cases{
      Case{"other window", draft("webchat"), "island", "Only Settings can manage channels."},
      Case{"unknown provider", draft("telegraph"), "settings", "Unknown channel provider."},
      Case{"blank name", with(draft("webchat"), "name", "   "), "settings", "Enter a channel name up to 80 characters."},
      Case{"81 characters", with(draft("webchat"), "name", long_name), "settings",
       "Enter a channel name up to 80 characters."},
      Case{"required secret", draft("telegram"), "settings", "Enter the Bot token."},
      Case{"blank secret", draft("telegram", Json::object(), {{"token", "  "}}), "settings", "Enter the Bot token."},
      Case{"required text", draft("irc", {{"port", 6697}, {"nickname", "q"}}), "settings", "Enter the Server."},
      Case{"negative number", draft("irc", {{"server", "s"}, {"port", -1}, {"nickname", "q"}}), "settings",
       "Enter the Port."},
      Case{"fractional number", draft("irc", {{"server", "s"}, {"port", 6.5}, {"nickname", "q"}}), "settings",
       "Enter the Port."},
      Case{"lone sign", draft("irc", {{"server", "s"}, {"port", "+"}, {"nickname", "q"}}), "settings", "Enter the Port."},
      Case{"number past 64 bits", draft("irc", {{"server", "s"}, {"port", "18446744073709551616"}, {"nickname", "q"}}),
       "settings", "Enter the Port."},
      Case{"credential reuse", draft("telegram", Json::object(), {{"token", " 123:taken "}}), "settings",
       "This credential is already used by another Quonvelli Telegram connection."},
      Case{"short signing secret", draft("webhook", Json::object(), {{"secret", "short"}}), "settings",
       "Use a Signing secret of at least 16 characters."},
      Case{"callback not a web address", draft("webhook", {{"callback_url", "ftp://x"}}, {{"secret", kSecret16}}),
       "settings", "Enter the Callback URL starting with https://."},
      Case{"public url scheme", draft("webhook", {{"public_url", "example.com"}}, {{"secret", kSecret16}}), "settings",
       "Enter the Public URL starting with https://."},
      Case{"webchat public url", draft("webchat", {{"public_url", "ws://example.com"}}), "settings",
       "Enter the Public URL starting with https://."},
      Case{"15-character key", draft("api-server", Json::object(), {{"api_key", "0123456789abcde"}}), "settings",
       "Use an API key of at least 16 characters."},
      Case{"unknown companion", with(draft("webchat"), "companionId", "nobody"), "settings", "Companion no longer exists."},
      Case{"31-character id", with(draft("webchat"), "id", std::string(31, 'a')), "settings",
       "Invalid channel connection ID."},
      Case{"letter after f", with(draft("webchat"), "id", std::string(31, 'a') + "g"), "settings",
       "Invalid channel connection ID."},
      Case{"provider change", with(draft("webchat"), "id", std::string(kConn)), "settings",
       "A channel connection cannot change provider."},
  };
  // The cases share one database, so a row written by one would also fail the count in those after
  // it; the first name printed is the culprit.
  for (const auto& c : cases) {
    auto saved = save(c.draft, c.window);
    ASSERT_FALSE(saved.ok()) << c.what;
    EXPECT_EQ(saved.error().message, c.sentence) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_connections"), 1) << c.what;
  }
  // The count alone would miss an overwritten row. The drafts are named "My channel" by default,
  // so an unchanged "Test chat" shows the provider change case did not touch it.
  auto kept = find_channel_connection(state, kConn);
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->provider, "telegram");
  EXPECT_EQ((*kept)->name, "Test chat");
}

// These go to the reader alone: a missing provider, a number as name, a string as enabled, and a
// number as a secret's value.
TEST_F(SaveTest, MalformedDraftsAreRefusedByTheReader) {
  for (const Json& bad : {Json{{"name", "x"}, {"companionId", "quon"}, {"enabled", true}},
                          Json{{"provider", "webchat"}, {"name", 3}, {"companionId", "quon"}, {"enabled", true}},
                          Json{{"provider", "webchat"}, {"name", "x"}, {"companionId", "quon"}, {"enabled", "yes"}},
                          Json{{"provider", "webchat"}, {"name", "x"}, {"companionId", "quon"}, {"enabled", true},
                               {"secrets", {{"a", 1}}}}})
    EXPECT_FALSE(parse_channel_draft(bad).ok()) << bad.dump();
}

TEST_F(SaveTest, ANewConnectionIsWrittenWithItsSecretsAndListed) {
  Json d = draft("webhook", {{"public_url", "http://127.0.0.1:47390"}, {"trust_owner", true}},
                 {{"secret", "  " + kSecret16 + "  "}});
  d["name"] = "  Hooks  ";
  auto saved = save(d);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // The draft had no id, so this one was made by the save and must have the valid form.
  const std::string id = (*saved)["id"];
  EXPECT_TRUE(is_connection_id(id));
  EXPECT_EQ((*saved)["name"], "Hooks");
  EXPECT_EQ((*saved)["status"], "Off");
  EXPECT_EQ((*saved)["secretsPresent"], OrderedJson::array({"secret"}));
  EXPECT_EQ((*saved)["config"]["public_url"], "http://127.0.0.1:47390");
  // Twenty characters were typed and sixteen are stored: the spaces around the secret are dropped,
  // as they are around the name.
  EXPECT_EQ(secret(id, "secret"), kSecret16);
  std::vector<std::string> keys;
  for (auto it = saved->begin(); it != saved->end(); ++it) keys.push_back(it.key());
  // The vectors compare in order, so this fixes the order of the keys in the answer as well as
  // their names. Adding a field to the row means adding it here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "name", "companionId", "enabled", "config",
                                            "secretsPresent", "status", "priority", "endpoint", "qrSvg", "note"}));

  // 80 characters, and a 16-character key of letters outside ASCII.
  Json api = draft("api-server", Json::object(), {{"api_key", "ççççççççççççççç\xc3\xa7"}});
  api["name"] = std::string(80, 'n');
  api["enabled"] = true;
  auto second = save(api);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // An enabled connection gets a different status from the disabled one above, which says "Off".
  EXPECT_EQ((*second)["status"], "Not available");

  // A draft without config and secrets, under an id nobody has.
  Json bare{{"id", kFresh}, {"provider", "webchat"}, {"name", "Page"}, {"companionId", "quon"}, {"enabled", false}};
  auto third = save(bare);
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ((*third)["id"], kFresh);
  EXPECT_EQ((*third)["config"], OrderedJson::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_connections"), 3);
}

TEST_F(SaveTest, UnchangedSettingsSkipTheCheckAndStoredSecretsSatisfyRequiredFields) {
  auto first = save(draft("telegram", {{"x", 1}}, {{"token", "111:first"}}));
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The baseline for the counts below: a new connection is checked once.
  EXPECT_EQ(telegram_checks, 1);
  const std::string id = (*first)["id"];

  // Same provider and config, secret left blank: no check, the name changes, the secret stays.
  Json again = draft("telegram", {{"x", 1}}, {{"token", ""}});
  again["id"] = id;
  again["name"] = "Renamed";
  auto second = save(again);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // Still 1: a blank secret counts as unchanged, not as a request to clear the stored one.
  EXPECT_EQ(telegram_checks, 1);
  EXPECT_EQ((*second)["name"], "Renamed");
  EXPECT_EQ(secret(id, "token"), "111:first");

  // A changed config is checked with the stored secret present.
  Json changed = draft("telegram", {{"x", 2}});
  changed["id"] = id;
  ASSERT_TRUE(save(changed).ok());
  EXPECT_EQ(telegram_checks, 2);
  // The draft left the secrets out altogether, so the token the check saw can only have come from
  // the credential store.
  EXPECT_EQ(last_checked.secrets.at("token"), "111:first");

  // A new secret is checked trimmed, replacing the stored one in what the check sees.
  Json retyped = draft("telegram", {{"x", 2}}, {{"token", " 222:second "}});
  retyped["id"] = id;
  ASSERT_TRUE(save(retyped).ok());
  EXPECT_EQ(telegram_checks, 3);
  EXPECT_EQ(last_checked.secrets.at("token"), "222:second");
  EXPECT_EQ(secret(id, "token"), "222:second");

  // The same credential under another provider is accepted.
  EXPECT_TRUE(save(draft("api-server", Json::object(), {{"api_key", "222:second-and-more"}})).ok());
  // The very token the telegram connection now holds is accepted here, while the refusal cases
  // show it refused for a second telegram connection.
  EXPECT_TRUE(save(draft("discord", Json::object(), {{"token", "222:second"}})).ok());
}

TEST_F(SaveTest, AProviderChangeIsCheckedForTheNewProviderAndLeavesTheRow) {
  connection("webchat", "{}", kConn);
  // The token is needed to get past telegram's required field; without it the save would stop at
  // "Enter the Bot token." and never reach the provider comparison.
  Json d = draft("telegram", Json::object(), {{"token", "1:abc"}});
  d["id"] = kConn;
  auto saved = save(d);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "A channel connection cannot change provider.");
  // One check ran although the save was refused, so the settings check comes before the comparison
  // with the stored provider.
  EXPECT_EQ(telegram_checks, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_connections WHERE provider='webchat'"), 1);
}

TEST_F(SaveTest, ANewConnectionWhoseSecretCannotBeStoredIsRemovedAgain) {
  // Set before the save, so the row's secret is the write that fails.
  store->fail_writes = true;
  auto saved = save(draft("telegram", Json::object(), {{"token", "1:abc"}}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "The keyring is locked.");
  // No row may stay behind, or Settings would list a connection whose token was never stored. The
  // table and the listing are both asked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_connections"), 0);
  auto listed = list_channel_connections(state);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace qv::channels
