#include "app/channels/weixin/weixin.h"

namespace qv::channels {

Result<std::string> weixin_base_url(const ChannelSettings& settings) {
  std::string base = config_text(settings, "base_url").value_or(std::string(kWeixinDefaultBase));
  while (base.ends_with('/')) base.pop_back();
  const auto past = [&](std::string_view scheme) { return base.starts_with(scheme) && base.size() > scheme.size(); };
  if (!past("https://") && !past("http://"))
    return fail("Enter the API base URL starting with https://, or leave it empty for Tencent's default.");
  return base;
}

}  // namespace qv::channels
