/*
 * Builds Discord's row for the channel catalogue: one required secret, the bot token, with a hint
 * on where to find it, and busy_routing switched on.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::discord {

namespace {

constexpr std::array kDiscordFields{
    secret("token", "Bot token", "MTA...",
           "From the Discord Developer Portal: Applications → your app → Bot → Reset Token. "
           "Turn on the Message Content intent there.",
           kRequired)};

}  // namespace

ChannelProvider discord_catalogue_row() {
  ChannelProvider row{"discord", "Discord", "Bot token · Gateway WebSocket", kDiscordFields};
  row.busy_routing = true;
  return row;
}

}  // namespace qv::channels::discord
