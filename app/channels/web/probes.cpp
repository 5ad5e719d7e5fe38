/*
 * Checks the web channels' settings by presence, length and address shape without sending
 * anything, and returns the first refusal, so a caller sees one problem at a time.
 */
#include "app/channels/settings_check.h"
#include "app/channels/web/web_channels.h"

namespace qv::channels::web {

Result<void> check_webhook_settings(const ChannelSettings& settings) {
  auto secret = required_secret(settings, "secret");
  if (!secret) return std::move(secret).error();
  if (auto r = check_min_chars(*secret, "Use a Signing secret of at least 16 characters."); !r) return r;
  // Only a refusal matters here: an unset callback address comes back as an empty optional and
  // passes.
  if (auto callback = webhook_callback_url(settings); !callback) return std::move(callback).error();
  return check_public_url(settings);
}

Result<void> check_webchat_settings(const ChannelSettings& settings) { return check_public_url(settings); }

Result<void> check_api_server_settings(const ChannelSettings& settings) {
  auto key = required_secret(settings, "api_key");
  if (!key) return std::move(key).error();
  return check_min_chars(*key, "Use an API key of at least 16 characters.");
}

}  // namespace qv::channels::web
