/*
 * Describes the WeCom callback channel for the channel catalogue: its id, its titles and the setup
 * fields a user fills in.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::wecom_callback {

namespace {

// The keys corp_id, agent_id, secret, token and aes_key are the ones wecom_callback_settings and
// wxcrypt_settings look up, so renaming one here alone leaves the channel without that setting.
constexpr std::array kWecomCallbackFields{
    public_url(),
    text("corp_id", "Corp ID", "ww…", "My Enterprise → Enterprise information → Corp ID.", kRequired),
    number("agent_id", "Agent ID", "1000002",
           "The self-built app's AgentId, on its page under App management.", kRequired),
    secret("secret", "App secret", "Paste the app Secret",
           "The self-built app's Secret. It fetches the token that sends replies.", kRequired),
    secret("token", "Token", "The Receive messages Token",
           "Token from the app's Receive messages → Set API receiving.", kRequired),
    secret("aes_key", "EncodingAESKey", "43 characters", "EncodingAESKey from the same Set API receiving page.",
           kRequired)};

}  // namespace

ChannelProvider wecom_callback_catalogue_row() {
  return {"wecom-callback", "WeCom callback", "Self-built app · encrypted callback", kWecomCallbackFields};
}

}  // namespace qv::channels::wecom_callback
