/*
 * Describes the Mattermost channel for the catalogue: its names, its summary line and the two
 * required fields of its setup form.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::mattermost {

namespace {

// The adapter reads its settings as "url" and "token", so these keys must change together with
// send_reply, send_target and run_mattermost.
constexpr std::array kMattermostFields{
    text("url", "Server URL", "https://chat.example.com", "Server URL, without /api/v4.", kRequired),
    secret("token", "Bot token", "The bot account's access token",
           "Integrations → Bot Accounts → Create new token.", kRequired)};

}  // namespace

ChannelProvider mattermost_catalogue_row() {
  ChannelProvider row{"mattermost", "Mattermost", "Server and bot token", kMattermostFields};
  row.busy_routing = true;
  return row;
}

}  // namespace qv::channels::mattermost
