#pragma once
// The settings checks of the services that call this program's public webhook: Microsoft
// Teams (the bot's token), Microsoft Graph (a token, then one read of the watched resource),
// Google Chat (the service account's token) and WhatsApp Cloud (the number with its token).
// `options` only differ in tests, which serve the real host names from loopback.
//
// Thread safety: the checks keep nothing but the tokens, which the cache guards.

#include "app/async/task.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels {

Task<Result<void>> check_msteams_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                          http::HttpClientOptions options = {});
Task<Result<void>> check_msgraph_settings(ChannelSettings settings, http::HttpClientOptions options = {});
Task<Result<void>> check_googlechat_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                             http::HttpClientOptions options = {});
Task<Result<void>> check_whatsapp_cloud_settings(ChannelSettings settings, http::HttpClientOptions options = {});

Result<void> add_webhook_probes(ChannelsState& state);

}  // namespace qv::channels
