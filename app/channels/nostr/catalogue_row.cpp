/*
 * Describes a Nostr connection to the channel catalogue: a required private key and an optional
 * relay list. The field name `relays` is the one `nostr_relays` looks up, and its hint repeats the
 * addresses in `kDefaultNostrRelays`, so these must change together.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::nostr {

namespace {

constexpr std::array kNostrFields{
    secret("private_key", "Private key", "nsec1…",
           "The bot identity's private key, as nsec1… or 64 hex characters. Use a key made for the bot, not your own.",
           kRequired),
    text("relays", "Relays", "wss://relay.damus.io, wss://nos.lol",
         "Comma-separated relay addresses. Leave empty to use the two built-in relays, wss://relay.damus.io and "
         "wss://nos.lol.",
         kOptional)};

}  // namespace

ChannelProvider nostr_catalogue_row() {
  return {"nostr", "Nostr", "Private key · NIP-04 direct messages over relays", kNostrFields};
}

}  // namespace qv::channels::nostr
