#pragma once
// The settings checks of the Asian platforms: WeChat, Weixin, WeCom (AI bot and self-built
// app), Feishu, DingTalk, QQ, Yuanbao, LINE, Zalo, Zalo ClawBot and a personal Zalo account
// through zca. Each is a fixed sequence of its adapter's steps; the first failing step ends
// it with its sentence. Tokens fetched here stay in `tokens` (the program's token cache), which
// must outlive the check.
//
// `options` (and WeCom's `url`) only differ in tests, which serve the real host names from
// loopback.
//
// Thread safety: the checks keep no state of their own; each runs inside its save task.

#include <chrono>
#include <string>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels {

Task<Result<void>> check_wechat_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options = {});
Task<Result<void>> check_weixin_settings(ChannelSettings settings);
Task<Result<void>> check_wecom_settings(ChannelSettings settings, std::string url = {},
                                        std::chrono::milliseconds answer_limit = std::chrono::seconds(20));
Task<Result<void>> check_wecom_callback_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options = {});
Task<Result<void>> check_feishu_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options = {});
Task<Result<void>> check_dingtalk_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options = {});
Task<Result<void>> check_qqbot_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options = {});
Task<Result<void>> check_yuanbao_settings(ChannelSettings settings, http::HttpClientOptions options = {},
                                          std::chrono::milliseconds busy_wait = std::chrono::seconds(1));
Task<Result<void>> check_line_settings(ChannelSettings settings, http::HttpClientOptions options = {});
Task<Result<void>> check_zalo_settings(ChannelSettings settings, http::HttpClientOptions options = {});
Task<Result<void>> check_zalo_clawbot_settings(ChannelSettings settings, http::HttpClientOptions options = {});
Task<Result<void>> check_zalo_personal_settings(AsyncRuntime* runtime, ChannelSettings settings,
                                                std::chrono::milliseconds limit = std::chrono::seconds(15));

Result<void> add_asian_probes(ChannelsState& state);

}  // namespace qv::channels
