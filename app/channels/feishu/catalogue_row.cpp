#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::feishu {

namespace {

constexpr std::array kFeishuFields{
    text("appId", "App ID", "cli_xxxxxxxx", "Credentials & Basic Info of your app in the developer console.",
         kRequired),
    secret("appSecret", "App Secret", "The App Secret of the same app",
           "Subscribe to im.message.receive_v1 with long-connection events.", kRequired),
    toggle("lark", "Lark (larksuite.com)", "Use the Lark platform instead of Feishu.")};

}  // namespace

ChannelProvider feishu_catalogue_row() {
  return {"feishu", "Feishu", "App ID and secret · long-connection events", kFeishuFields};
}

}  // namespace qv::channels::feishu
