/*
 * Describes the Nextcloud Talk channel for the catalogue: its names, a short summary and the three
 * required settings a user fills in.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::nextcloud {

namespace {

// nextcloud_talk_settings looks the values up under these same keys, so rename them in both
// places.
constexpr std::array kNextcloudTalkFields{
    text("url", "Server URL", "https://cloud.example.com", "Your Nextcloud address, without /index.php.",
         kRequired),
    text("username", "Bot username", "quonbot",
         "A Nextcloud user made for the bot. People chat with this user in Talk.", kRequired),
    secret("app_password", "App password", "xxxxx-xxxxx-xxxxx-xxxxx-xxxxx",
           "Signed in as the bot: Settings → Security → Create new app password.", kRequired)};

}  // namespace

ChannelProvider nextcloud_talk_catalogue_row() {
  return {"nextcloud-talk", "Nextcloud Talk", "Bot user and app password · long polling", kNextcloudTalkFields};
}

}  // namespace qv::channels::nextcloud
