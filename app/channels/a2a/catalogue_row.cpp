/*
 * Describes the A2A channel for the catalogue: the settings a user fills in, and the row that
 * carries them under the id "a2a", the one add_a2a_channel registers.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::a2a {

namespace {

// The keys "token" and "peer_tokens" are the names token_holder looks up in the settings, so
// renaming one here alone would lock out the agents using it.
constexpr std::array kA2aFields{
    secret("token", "Access token", "A long random string",
           "Agents send it as the Bearer token. Each agent names itself in the message metadata (agentName), so these "
           "agents are guests at most.",
           kRequired),
    secret("peer_tokens", "Per-agent tokens", "research=tok1, planner=tok2",
           "Optional. name=token pairs: an agent using one of these tokens is always that name, and may be approved "
           "as you.",
           kOptional),
    text("public_url", "Public URL", kTunnel,
         "Optional. Leave empty for agents on this computer. For agents elsewhere, the https:// address of a tunnel "
         "you run pointing at port 47390.",
         kOptional)};

}  // namespace

ChannelProvider a2a_catalogue_row() {
  ChannelProvider row{"a2a", "A2A agents", "A2A 1.0 JSON-RPC server · bearer token", kA2aFields};
  row.written_outside_reply = false;
  return row;
}

}  // namespace qv::channels::a2a
