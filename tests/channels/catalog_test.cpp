// The provider catalogue and the channel_catalog answer.
#include <gtest/gtest.h>

#include <set>

#include "app/channels/catalog.h"
#include "app/channels/commands.h"
#include "app/channels/gate.h"
#include "app/channels/outreach.h"

namespace qv::channels {
namespace {

// Checks the provider catalogue from two sides: the JSON that channel_catalog() answers with, and
// the typed rows of channel_providers() that the core reads. The first tests pin the order, the
// key names and the rules a field must meet. The later ones pin lookup by id, the collecting of
// secret keys, and two yes-or-no decisions taken per provider. The tests share no state, so they
// can run in any order.
TEST(ChannelCatalog, AnswersFortySevenProvidersInOrder) {
  const OrderedJson catalog = channel_catalog();
  ASSERT_TRUE(catalog.is_array());
  // Fatal, because front() and back() below need a filled array.
  ASSERT_EQ(catalog.size(), 47u);
  const auto& first = catalog.front();
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The order counts here: a JSON type that sorts its keys would put "fields" first and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ready", "setup", "fields"}));
  EXPECT_EQ(first["id"], "telegram");
  EXPECT_EQ(first["name"], "Telegram");
  EXPECT_EQ(first["ready"], true);
  EXPECT_EQ(first["setup"], "Bot token · long polling");
  ASSERT_EQ(first["fields"].size(), 1u);
  const auto& token = first["fields"][0];
  keys.clear();
  for (auto it = token.begin(); it != token.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "kind", "required", "placeholder", "help"}));
  EXPECT_EQ(token["key"], "token");
  EXPECT_EQ(token["kind"], "secret");
  EXPECT_EQ(token["required"], true);
  EXPECT_EQ(catalog.back()["id"], "voice-call");
  EXPECT_EQ(catalog.back()["fields"].size(), 7u);
}

TEST(ChannelCatalog, FieldsFollowTheCatalogueRules) {
  // The non-toggle fields that must have an empty placeholder. The check is exact both ways, so
  // giving one of them a placeholder means taking it off this list.
  const std::set<std::string> unplaced = {"bluebubbles.password", "irc.password", "irc.nickserv_password",
                                          "relay.bot_id"};
  std::set<std::string> ids;
  for (const auto& p : channel_providers()) {
    EXPECT_TRUE(ids.insert(std::string(p.id)).second) << p.id;
    EXPECT_TRUE(p.available) << p.id;
    std::set<std::string_view> keys;
    for (const auto& f : p.fields) {
      const std::string name = std::string(p.id) + "." + std::string(f.key);
      EXPECT_TRUE(keys.insert(f.key).second) << name;
      EXPECT_FALSE(f.label.empty()) << name;
      EXPECT_FALSE(f.help.empty()) << name;
      EXPECT_LE(f.key.size(), 32u) << name;
      if (f.kind == ChannelFieldKind::toggle) {
        EXPECT_FALSE(f.required) << name;
        EXPECT_TRUE(f.placeholder.empty()) << name;
      } else {
        // Two booleans must agree: irc.password is empty and listed (true, true), while a listed
        // field with text gives false against true and fails.
        EXPECT_EQ(f.placeholder.empty(), unplaced.count(name) == 1) << name;
      }
    }
  }
  const auto catalog = channel_catalog();
  for (const auto& p : catalog)
    for (const auto& f : p["fields"])
      if (f["kind"] == "toggle") {
        EXPECT_EQ(f["required"], false);
        EXPECT_EQ(f["placeholder"], "");
      }
}

TEST(ChannelCatalog, LooksProvidersUpByExactId) {
  EXPECT_NE(find_channel_provider("telegram"), nullptr);
  // Wrong case, a trailing space, an empty id and a mere prefix must all miss.
  for (const char* id : {"Telegram", "telegram ", "", "telegra"}) EXPECT_EQ(find_channel_provider(id), nullptr) << id;
  EXPECT_EQ(channel_provider_label("slack"), "Slack");
  EXPECT_EQ(channel_provider_label("nope"), "Channel");
  EXPECT_EQ(channel_provider_label("msgraph-webhook"), "Microsoft Graph webhook");
}

TEST(ChannelCatalog, CollectsSecretKeysInOrder) {
  // Only the secret fields come back, in row order; corp_id and agent_id are left out.
  EXPECT_EQ(collect_secret_field_keys(*find_channel_provider("wecom-callback")),
            (std::vector<std::string>{"secret", "token", "aes_key"}));
  EXPECT_TRUE(collect_secret_field_keys(*find_channel_provider("webchat")).empty());
  EXPECT_EQ(collect_secret_field_keys(*find_channel_provider("irc")),
            (std::vector<std::string>{"password", "nickserv_password"}));
}

// What the core decides from a provider's row: whether its chats can be written to outside a
// reply, and whether a message that comes while its chat is busy goes through the router.
TEST(ChannelCatalog, RowsSayWhichChatsTakeLaterMessagesAndWhichRouteFollowUps) {
  // A new provider in neither set is expected to take later messages and not to be routed.
  const std::set<std::string> own_chat_only = {"irc",     "twitch",  "a2a", "msgraph-webhook", "api-server",
                                               "simplex", "voice-call"};
  const std::set<std::string> routed = {"slack",    "signal",     "matrix",     "discord",
                                        "telegram", "mattermost", "bluebubbles"};
  for (const auto& p : channel_providers()) {
    const std::string id(p.id);
    EXPECT_EQ(outreach::is_channel_provider(id), own_chat_only.count(id) == 0) << id;
    EXPECT_EQ(busy_routing_provider(id), routed.count(id) == 1) << id;
  }
  // Unknown ids need their own check: "not in own_chat_only" alone would make them channel
  // providers, yet both answers must be false.
  for (const char* unknown : {"", "nope", "Telegram"}) {
    EXPECT_FALSE(outreach::is_channel_provider(unknown)) << unknown;
    EXPECT_FALSE(busy_routing_provider(unknown)) << unknown;
  }
}

}  // namespace
}  // namespace qv::channels
