#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::wecom {

namespace {

constexpr std::array kWecomFields{
    text("botId", "Bot ID", "The AI bot's Bot ID", "From the WeCom admin console's AI bot page.", kRequired),
    secret("secret", "Secret", "The AI bot's Secret", "Shown beside the Bot ID; the long connection signs in with it.",
           kRequired)};

}  // namespace

ChannelProvider wecom_catalogue_row() {
  return {"wecom", "WeCom", "Bot ID and secret · long connection", kWecomFields};
}

}  // namespace qv::channels::wecom
