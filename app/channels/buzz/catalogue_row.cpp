/*
 * Offers Buzz in the channel catalogue as one provider row with its settings form.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::buzz {

namespace {

// The first argument of a field is its settings key: "url", "key", "rooms" and "auth_tag" are the
// names the connection code looks up, so renaming one here breaks that lookup. The array's size is
// deduced.
constexpr std::array kBuzzFields{
    text("url", "Relay URL", "wss://relay.buzz.example", "Your Buzz workspace relay, wss:// or https://.", kRequired),
    secret("key", "Bot private key", "nsec1...", "The bot's key, as nsec1 or 64 hex characters.", kRequired),
    text("rooms", "Room IDs", "Room UUIDs, comma-separated",
         "Leave empty to use every room where this key has the Bot role.", kOptional),
    text("auth_tag", "Owner attestation", "The NIP-OA tag JSON",
         "Optional NIP-OA owner tag, so Buzz shows the verified human owner.", kOptional),
    toggle("every_message", "Answer without a mention",
           "Off: only messages that mention the bot get an answer. Every sender still needs your approval first.")};

}  // namespace

ChannelProvider buzz_catalogue_row() {
  return {"buzz", "Buzz", "Nostr bot key · NIP-42 relay rooms", kBuzzFields};
}

}  // namespace qv::channels::buzz
