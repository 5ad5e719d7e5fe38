#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::qqbot {

namespace {

constexpr std::array kQqbotFields{
    text("appId", "App ID", "102000000", "From the QQ open platform's bot management page.", kRequired),
    secret("appSecret", "App Secret", "The AppSecret of the same bot", "Shown beside the App ID.", kRequired),
    toggle("sandbox", "Sandbox", "Use the platform's sandbox API while the bot is only published to its sandbox.")};

}  // namespace

ChannelProvider qqbot_catalogue_row() {
  return {"qqbot", "QQ Bot", "App ID and secret · WebSocket gateway", kQqbotFields};
}

}  // namespace qv::channels::qqbot
