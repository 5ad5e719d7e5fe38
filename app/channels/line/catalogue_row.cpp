#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::line {

namespace {

constexpr std::array kLineFields{
    secret("channel_secret", "Channel secret", "The Messaging API channel secret",
           "Basic settings of your channel in the LINE Developers console.", kRequired),
    secret("access_token", "Channel access token", "A long-lived channel access token",
           "Messaging API tab of the same channel.", kRequired),
    public_url()};

}  // namespace

ChannelProvider line_catalogue_row() {
  return {"line", "LINE", "Messaging API · public webhook", kLineFields};
}

}  // namespace qv::channels::line
