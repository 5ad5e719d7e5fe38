#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::weixin {

namespace {

constexpr std::array kWeixinFields{
    text("base_url", "API base URL", "https://ilinkai.weixin.qq.com",
         "Tencent's iLink bot API. Keep the default unless Tencent gave you another address.", kOptional)};

}  // namespace

ChannelProvider weixin_catalogue_row() {
  return {"weixin", "Weixin", "Personal WeChat · iLink QR login", kWeixinFields};
}

}  // namespace qv::channels::weixin
