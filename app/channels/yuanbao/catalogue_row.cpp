/*
 * Describes the Yuanbao channel to the catalogue as one row with a name, a summary and two
 * required fields, whose keys `appId` and `appSecret` are the ones the runner reads from the
 * settings.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::yuanbao {

namespace {

constexpr std::array kYuanbaoFields{
    text("appId", "App ID", "The bot's App ID", "From the Yuanbao bot platform.", kRequired),
    secret("appSecret", "App Secret", "The bot's App Secret",
           "From the same page. It only signs the connection request; the secret itself is never sent.", kRequired)};

}  // namespace

ChannelProvider yuanbao_catalogue_row() {
  return {"yuanbao", "Yuanbao", "Bot App ID and secret · Bot WebSocket", kYuanbaoFields};
}

}  // namespace qv::channels::yuanbao
