/*
 * Describes Slack for the channel catalogue: two required secrets, whose keys bot_token and
 * app_token are the ones run_slack reads. With either missing there, the run ends with the
 * needs-setup status.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::slack {

namespace {

constexpr std::array kSlackFields{
    secret("bot_token", "Bot token", "xoxb-...", "OAuth & Permissions → Bot User OAuth Token of your Slack app.",
           kRequired),
    secret("app_token", "App token", "xapp-...",
           "Basic Information → App-Level Tokens, with the connections:write scope. Turn on Socket Mode.", kRequired)};

}  // namespace

ChannelProvider slack_catalogue_row() {
  ChannelProvider row{"slack", "Slack", "Socket Mode app and bot tokens", kSlackFields};
  row.busy_routing = true;
  return row;
}

}  // namespace qv::channels::slack
