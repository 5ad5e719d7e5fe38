/*
 * Describes Feishu to the channel catalogue as two required fields and an optional switch. Their
 * keys `appId`, `appSecret` and `lark` must stay the ones feishu_settings reads, or values entered
 * there would never reach the channel.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::feishu {

namespace {

constexpr std::array kFeishuFields{
    text("appId", "App ID", "cli_a1b2c3d4e5f6", "App ID of a custom app with the Bot capability.", kRequired),
    secret("appSecret", "App Secret", "Paste the App Secret", "App Secret from Credentials & Basic Info.", kRequired),
    toggle("lark", "Lark (larksuite.com)",
           "Use the Lark platform (open.larksuite.com) instead of Feishu (open.feishu.cn).")};

}  // namespace

ChannelProvider feishu_catalogue_row() {
  return {"feishu", "Feishu", "App ID and secret · long-connection events", kFeishuFields};
}

}  // namespace qv::channels::feishu
