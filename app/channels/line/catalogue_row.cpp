/*
 * Gives the channel catalogue LINE's row: the two secrets to paste, then the public address field.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::line {

namespace {

// The keys channel_secret and access_token are the ones LINE's runner and sender look up, so
// renaming one here breaks both.
constexpr std::array kLineFields{
    secret("channel_secret", "Channel secret", "Paste the channel secret",
           "LINE Developers console → your channel → Basic settings → Channel secret.", kRequired),
    secret("access_token", "Channel access token", "Paste the long-lived channel access token",
           "Messaging API tab → Channel access token (long-lived).", kRequired),
    public_url()};

}  // namespace

ChannelProvider line_catalogue_row() {
  return {"line", "LINE", "Messaging API · public webhook", kLineFields};
}

}  // namespace qv::channels::line
