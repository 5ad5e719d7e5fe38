/*
 * Builds the catalogue entry of the WeChat channel: its name, its one-line summary and the
 * settings form a user fills in.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::wechat {

namespace {

// The first argument of a text or secret field is the key that wechat.cpp looks the setting up by,
// so a rename needs both places changed. Of these four, only aes_key may stay empty.
constexpr std::array kWechatFields{
    public_url(),
    text("app_id", "App ID", "wx…", "Developer ID (AppID) under Settings and development → Basic configuration.",
         kRequired),
    secret("app_secret", "App secret", "Paste the AppSecret",
           "Developer password (AppSecret). It fetches the token that sends replies.", kRequired),
    secret("token", "Token", "The server configuration Token",
           "The Token you set under Server configuration. It signs every callback.", kRequired),
    secret("aes_key", "EncodingAESKey", "43 characters, safe mode only",
           "Leave empty for plain mode. Fill it when the server configuration uses safe or compatible mode.",
           kOptional)};

}  // namespace

ChannelProvider wechat_catalogue_row() {
  return {"wechat", "WeChat", "Official Account · server callback", kWechatFields};
}

}  // namespace qv::channels::wechat
