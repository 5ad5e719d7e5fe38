/*
 * Builds WeCom's catalogue entry and its form of two required fields, whose keys botId and secret
 * must match those run_wecom_at looks up.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::wecom {

namespace {

constexpr std::array kWecomFields{
    text("botId", "Bot ID", "aibxxxxxxxxxxxxxxxx", "Bot ID of an AI Bot (智能机器人) set to long-connection API mode.",
         kRequired),
    secret("secret", "Secret", "Paste the bot Secret", "Secret shown beside the Bot ID.", kRequired)};

}  // namespace

ChannelProvider wecom_catalogue_row() {
  return {"wecom", "WeCom", "Bot ID and secret · long connection", kWecomFields};
}

}  // namespace qv::channels::wecom
