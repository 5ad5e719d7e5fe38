/*
 * Describes Synology Chat for the channel catalogue: its id, its label and the settings a person
 * fills in.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::synology {

namespace {

// The adapter reads "token", "self_signed" and "public_url" back by these exact keys, so a key
// renamed here alone leaves it without the value.
constexpr std::array kSynologyChatFields{
    secret("token", "Outgoing token", "Paste the bot's token",
           "Synology Chat → Integration → Bots → your bot: the token Synology sends with each message.", kRequired),
    secret("incoming_url", "Incoming URL",
           "https://nas.local:5001/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot…",
           "The same bot's incoming URL. Quonvelli posts replies there; it contains the bot's token.", kRequired),
    toggle("self_signed", "Accept the NAS certificate", "Turn on when the NAS uses its own self-signed certificate."),
    text("public_url", "Public URL", kTunnel,
         "Optional. Leave empty when the NAS is on the same network: Settings shows this computer's address to paste "
         "as the bot's outgoing URL. Fill it with a tunnel's https:// address when the NAS is elsewhere.",
         kOptional)};

}  // namespace

// The id must match the one add_synology_channel enters its runner and sender under.
ChannelProvider synology_chat_catalogue_row() {
  return {"synology-chat", "Synology Chat", "Bot webhooks · NAS on the same network", kSynologyChatFields};
}

}  // namespace qv::channels::synology
