#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::dingtalk {

namespace {

constexpr std::array kDingtalkFields{
    text("clientId", "Client ID", "dingxxxxxxxx", "The AppKey of your DingTalk app with the robot capability.",
         kRequired),
    secret("clientSecret", "Client Secret", "The AppSecret of the same app",
           "Turn on Stream mode for the robot's messages.", kRequired)};

}  // namespace

ChannelProvider dingtalk_catalogue_row() {
  return {"dingtalk", "DingTalk", "Client ID and secret · Stream mode", kDingtalkFields};
}

}  // namespace qv::channels::dingtalk
