#pragma once
// A personal Weixin account through Tencent's iLink bot API: the API base its requests go to.
//
// Thread safety: plain functions.

#include <string>
#include <string_view>

#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kWeixinDefaultBase = "https://ilinkai.weixin.qq.com";

// `base_url` without trailing "/", or the default when empty; it must be an http(s) address
// with more than the scheme.
Result<std::string> weixin_base_url(const ChannelSettings& settings);

}  // namespace qv::channels
