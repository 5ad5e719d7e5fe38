/*
 * Builds Telegram's catalogue row with its single required secret field, stored under the same
 * "token" key the runner and sender read, and turns busy_routing on.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::telegram {

namespace {

constexpr std::array kTelegramFields{
    secret("token", "Bot token", "123456789:AA...", "The token @BotFather gave you for the bot.", kRequired)};

}  // namespace

ChannelProvider telegram_catalogue_row() {
  ChannelProvider row{"telegram", "Telegram", "Bot token · long polling", kTelegramFields};
  row.busy_routing = true;
  return row;
}

}  // namespace qv::channels::telegram
