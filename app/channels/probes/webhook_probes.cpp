#include "app/channels/probes/webhook_probes.h"

#include <optional>
#include <string>

#include "app/channels/googlechat/token.h"
#include "app/channels/msgraph/graph.h"
#include "app/channels/msteams/token.h"
#include "app/channels/settings_check.h"
#include "app/channels/whatsapp_cloud/cloud_api.h"

namespace qv::channels {

using namespace std::chrono_literals;

Task<Result<void>> check_msteams_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                          http::HttpClientOptions options) {
  auto token = co_await msteams::msteams_token(std::move(settings), tokens, std::move(options));
  if (!token) co_return std::move(token).error();
  co_return ok();
}

Task<Result<void>> check_msgraph_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto resource = msgraph::graph_resource(settings);
  if (!resource) co_return std::move(resource).error();
  http::HttpClientOptions token_options = options;
  auto token = co_await msgraph::graph_app_token(std::move(settings), std::move(token_options));
  if (!token) co_return std::move(token).error();
  const char* joint = resource->find('?') == std::string::npos ? "?" : "&";
  std::string url = std::string(msgraph::kGraphBase) + *resource + joint + "$top=1";
  std::optional<Json> no_body;
  auto read = co_await msgraph::graph_request("GET", std::move(url), std::move(*token), std::move(no_body), std::move(options));
  if (!read) co_return std::move(read).error();
  co_return ok();
}

Task<Result<void>> check_googlechat_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                             http::HttpClientOptions options) {
  if (auto number = googlechat::googlechat_project_number(settings); !number) co_return std::move(number).error();
  auto token = co_await googlechat::googlechat_token(std::move(settings), tokens, std::move(options));
  if (!token) co_return std::move(token).error();
  co_return ok();
}

Task<Result<void>> check_whatsapp_cloud_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto phone_id = whatsapp_cloud::whatsapp_cloud_phone_id(settings);
  if (!phone_id) co_return std::move(phone_id).error();
  auto token = required_secret(settings, "access_token");
  if (!token) co_return std::move(token).error();
  static constexpr const char* kWebhookSecrets[] = {"app_secret", "verify_token"};
  for (const char* key : kWebhookSecrets)
    if (auto secret = required_secret(settings, key); !secret) co_return std::move(secret).error();
  auto number = co_await whatsapp_cloud::whatsapp_cloud_check_number(std::move(*phone_id), std::move(*token), 15s, std::move(options));
  if (!number) co_return std::move(number).error();
  co_return ok();
}

Result<void> add_webhook_probes(ChannelsState& state) {
  AccessTokenCache& tokens = state.tokens;
  SettingsProbe msteams = [&tokens](ChannelSettings s) { return check_msteams_settings(std::move(s), tokens); };
  if (auto r = state.probes.add("msteams", std::move(msteams)); !r) return r;
  SettingsProbe graph = [](ChannelSettings s) { return check_msgraph_settings(std::move(s)); };
  if (auto r = state.probes.add("msgraph-webhook", std::move(graph)); !r) return r;
  SettingsProbe googlechat = [&tokens](ChannelSettings s) { return check_googlechat_settings(std::move(s), tokens); };
  if (auto r = state.probes.add("googlechat", std::move(googlechat)); !r) return r;
  SettingsProbe whatsapp = [](ChannelSettings s) { return check_whatsapp_cloud_settings(std::move(s)); };
  return state.probes.add("whatsapp-cloud", std::move(whatsapp));
}

}  // namespace qv::channels
