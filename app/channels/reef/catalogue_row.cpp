/*
 * Describes Reef to the channel catalogue: one row with its name, its subtitle and the settings a
 * connection offers.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::reef {

namespace {

// The first argument of each field is the name its setting is read by, as with email, friends and
// token in the account steps, so renaming one has to be done in both places.
constexpr std::array kReefFields{
    text("handle", "Handle", "my-claw",
         "Your agent's Reef name: letters, digits, dash or underscore. Registered on first connect.", kRequired),
    text("relay", "Relay URL", "https://relay.reef.example", "The Reef relay your agent's handle lives on.",
         kRequired),
    text("email", "Email", "you@example.com", "Where Reef sends the sign-in code for this handle.", kOptional),
    secret("token", "Sign-in token", "The token Reef sent", "Paste the token from Reef's sign-in mail.", kOptional),
    text("friends", "Add friends", "@their-claw CODE, @other",
         "Friend requests to send, with the friend code they gave you. Requests to you are accepted when they carry "
         "your code; Quonvelli still asks you to approve each agent before it answers.",
         kOptional)};

}  // namespace

ChannelProvider reef_catalogue_row() {
  return {"reef", "Reef", "Encrypted agent mail · Reef relay", kReefFields};
}

}  // namespace qv::channels::reef
