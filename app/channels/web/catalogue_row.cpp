/*
 * Describes three web providers for the connection catalogue: each has a constant table of setting
 * fields and a function that joins it to an id, a title and a short description. The field names
 * are also the keys by which settings are read, such as `api_key` and `trust_owner` in the API
 * server, so renaming one here cuts that code off from its value.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::web {

namespace {

// The port number is written out in this help text and again in the WebChat one, so the two must
// change together.
constexpr std::array kWebhookFields{
    secret("secret", "Signing secret", "A long random string",
           "Callers sign each body with it: X-Quonvelli-Signature: sha256=<hex HMAC-SHA256 of the body>, or of "
           "quonvelli-v1:<unix time>.<body> with X-Quonvelli-Timestamp to block replays. GitHub's X-Hub-Signature-256 "
           "works too.",
           kRequired),
    toggle("trust_owner", "Trust as owner", "Run requests with the owner's permissions. Off, they run as a guest."),
    text("callback_url", "Callback URL", "https://example.com/quonvelli-replies",
         "Optional. Every reply is also POSTed here as signed JSON, including the companion's later reports.",
         kOptional),
    text("public_url", "Public URL", kTunnel,
         "Optional. Leave empty for scripts on this computer. For callers on the internet, the https:// address of a "
         "tunnel you run pointing at port 47390.",
         kOptional)};

// There is no public URL field because `run_api_server` opens its route with the provider alone
// and would ignore one.
constexpr std::array kApiServerFields{
    secret("api_key", "API key", "A long random string",
           "Clients send it as the Bearer token (the OpenAI API key setting).", kRequired),
    toggle("trust_owner", "Trust as owner", "Run requests with the owner's permissions. Off, they run as a guest.")};

constexpr std::array kWebchatFields{
    toggle("lan", "Open to the local network",
           "Let phones and computers on the same network open the page. Off, only this computer can."),
    text("public_url", "Public URL", kTunnel,
         "Optional. The https:// address of a tunnel you run pointing at port 47390, to share the page outside this "
         "network.",
         kOptional)};

}  // namespace

ChannelProvider webhook_catalogue_row() {
  return {"webhook", "Webhook", "Signed HTTP POST · local endpoint", kWebhookFields};
}

ChannelProvider api_server_catalogue_row() {
  ChannelProvider row{"api-server", "API server", "OpenAI-compatible API on this computer", kApiServerFields};
  // A completion goes back on the HTTP request that asked for it, which leaves no address to write
  // to afterwards.
  row.written_outside_reply = false;
  return row;
}

ChannelProvider webchat_catalogue_row() {
  return {"webchat", "WebChat", "Web page served by this computer", kWebchatFields};
}

}  // namespace qv::channels::web
