#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::wechat {

namespace {

constexpr std::array kWechatFields{
    public_url(),
    text("app_id", "App ID", "wx...", "Basic configuration of your Official Account.", kRequired),
    secret("app_secret", "App secret", "The AppSecret", "From Basic configuration.", kRequired),
    secret("token", "Token", "The server Token", "The Token you typed in the server configuration.", kRequired),
    secret("aes_key", "EncodingAESKey", "43 characters",
           "Leave empty for plain mode. Fill it when the server configuration uses safe or compatible mode.",
           kOptional)};

}  // namespace

ChannelProvider wechat_catalogue_row() {
  return {"wechat", "WeChat", "Official Account · server callback", kWechatFields};
}

}  // namespace qv::channels::wechat
