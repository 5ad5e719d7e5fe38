/*
 * Describes the relay channel to the catalogue as a fixed table of setting fields wrapped in one
 * provider row. The relay code reads these settings back by the same id strings, so an id changed
 * here must change there too.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::relay {

namespace {

// Secret and identity are both optional because either can lead to a secret: relay_secret tries
// the pasted one first and reports the error when neither works.
constexpr std::array kRelayFields{
    text("url", "Connector URL", "wss://connector.example.com",
         "The relay connector Quonvelli dials out to (wss:// or https://; /relay is added).", kRequired),
    text("gateway_id", "Gateway ID", "gw-quonvelli",
         "This gateway's id at the connector. Leave empty for gw-quonvelli.", kOptional),
    secret("secret", "Gateway secret", "Per-gateway secret",
           "From enrollment. Or leave it empty and use an Identity token: Quonvelli then provisions this gateway once "
           "and keeps the secret in the system keychain.",
           kOptional),
    secret("identity", "Identity token", "A one-time identity token",
           "Only to provision a gateway without a secret. Never sent anywhere but the Connector URL.", kOptional),
    text("platform", "Platform", "relay",
         "The platform identity this gateway fronts (telegram, discord, slack…). Leave empty for relay.", kOptional),
    text("bot_id", "Bot ID", "", "The bot's id on that platform, when the connector needs it.", kOptional),
    toggle("groups", "Answer group chats",
           "Off: only direct messages get an answer. On: group turns the connector forwards (messages addressed to the "
           "bot) too. Every sender still needs your approval first.")};

}  // namespace

// The leading "relay" is also the id under which add_relay_channel registers the runner and the
// sender.
ChannelProvider relay_catalogue_row() {
  return {"relay", "Relay", "Gateway secret · Dozize relay connector", kRelayFields};
}

}  // namespace qv::channels::relay
