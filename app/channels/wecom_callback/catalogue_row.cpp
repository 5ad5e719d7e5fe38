#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::wecom_callback {

namespace {

constexpr std::array kWecomCallbackFields{
    public_url(),
    text("corp_id", "Corp ID", "ww...", "My enterprise → Enterprise information.", kRequired),
    number("agent_id", "Agent ID", "1000002", "The AgentId of your self-built app.", kRequired),
    secret("secret", "App secret", "The self-built app's Secret", "From the app's page in the admin console.",
           kRequired),
    secret("token", "Token", "The callback Token", "From the app's API reception settings.", kRequired),
    secret("aes_key", "EncodingAESKey", "43 characters",
           "From the same settings; the callback messages are encrypted with it.", kRequired)};

}  // namespace

ChannelProvider wecom_callback_catalogue_row() {
  return {"wecom-callback", "WeCom callback", "Self-built app · encrypted callback", kWecomCallbackFields};
}

}  // namespace qv::channels::wecom_callback
