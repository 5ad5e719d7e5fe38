/*
 * Builds the setup row for a Twitch connection, with three required fields and the access token
 * declared as a secret.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::twitch {

namespace {

// The keys must match those run_twitch reads; under another key a value counts as missing and the
// connection needs setup.
constexpr std::array kTwitchFields{
    text("username", "Account login", "mybot", "The Twitch account the bot chats as.", kRequired),
    secret("access_token", "Access token", "oauth:...",
           "A user access token of that account with the chat:read and chat:edit scopes.", kRequired),
    text("channel", "Channel", "mychannel", "Channel to join; the bot answers @mentions there.", kRequired)};

}  // namespace

ChannelProvider twitch_catalogue_row() {
  ChannelProvider row{"twitch", "Twitch", "Chat OAuth and channel", kTwitchFields};
  row.written_outside_reply = false;
  return row;
}

}  // namespace qv::channels::twitch
