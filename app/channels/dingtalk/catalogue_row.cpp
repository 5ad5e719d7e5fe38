/*
 * Describes DingTalk to the channel catalogue with two required fields, one plain and one secret;
 * `dingtalk_settings` looks both up by the keys given here, so a key must change in both places.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::dingtalk {

namespace {

constexpr std::array kDingtalkFields{
    text("clientId", "Client ID", "dingxxxxxxxxxxxxxxxx",
         "Client ID (AppKey) of an internal app with a robot set to Stream mode.", kRequired),
    secret("clientSecret", "Client Secret", "Paste the Client Secret",
           "Client Secret (AppSecret) from Credentials & Basic Info.", kRequired)};

}  // namespace

ChannelProvider dingtalk_catalogue_row() {
  return {"dingtalk", "DingTalk", "Client ID and secret · Stream mode", kDingtalkFields};
}

}  // namespace qv::channels::dingtalk
