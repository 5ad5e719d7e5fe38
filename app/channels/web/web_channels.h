#pragma once
// The channels the program serves itself on the inbound server: the signed webhook, the
// OpenAI-compatible API server and the web chat page. `add_web_channels` enters their
// runners, their settings checks (and the webhook's callback sender) in the channel state; the program calls it
// once at start, before the first connection starts.
//
// Thread safety: see each channel's file; the webhook's lists in the channel state keep
// their own locks.

#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/channels/senders.h"
#include "app/core/result.h"

namespace qv::channels::web {

RunnerFrame webhook_frame();
Task<Result<void>> run_webhook(TransportPass& pass);
// Posts `text` for `chat_key` to the connection's callback address, signed. A refusal carries
// the callback's HTTP status.
Task<SendResult> webhook_send(ChannelsState& state, ChannelSettings settings, std::string chat_key, std::string text);
// The trimmed callback address, none when unset, or the refusal of one that is no web address.
Result<std::optional<std::string>> webhook_callback_url(const ChannelSettings& settings);

// The settings checks of the three: shapes and lengths only, nothing is sent.
Result<void> check_webhook_settings(const ChannelSettings& settings);
Result<void> check_webchat_settings(const ChannelSettings& settings);
Result<void> check_api_server_settings(const ChannelSettings& settings);

RunnerFrame api_server_frame();
Task<Result<void>> run_api_server(TransportPass& pass);

RunnerFrame webchat_frame();
Task<Result<void>> run_webchat(TransportPass& pass);
// The built-in page, "{{TITLE}}" standing for the title.
std::string_view webchat_page_template();
// The page with the escaped title in place of every "{{TITLE}}".
std::string webchat_page(std::string_view title);

// The webhook and the API server answer inside the caller's request (no chat commands), and
// the API server cannot be written to later; the web chat's own-initiative texts wait in the
// visitors' outbox.
std::shared_ptr<const ChannelTraits> webhook_traits();
std::shared_ptr<const ChannelTraits> api_server_traits();
std::shared_ptr<const ChannelTraits> webchat_traits();

Result<void> add_web_channels(ChannelsState& state);

}  // namespace qv::channels::web
