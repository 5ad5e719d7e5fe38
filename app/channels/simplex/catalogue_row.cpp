/*
 * Describes SimpleX for the channel catalogue: a WebSocket address and a switch for accepting
 * requests. Their keys, ws_url and auto_accept, are the ones run_simplex reads from the settings,
 * so a key changes in both places or in neither.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::simplex {

namespace {

constexpr std::array kSimplexFields{
    text("ws_url", "WebSocket URL", "ws://127.0.0.1:5225", "Run the CLI as: simplex-chat -p 5225", kRequired),
    toggle("auto_accept", "Auto-accept contact requests",
           "Accept incoming contact requests automatically. Off means the request appears in the CLI and is never "
           "answered.")};

}  // namespace

ChannelProvider simplex_catalogue_row() {
  ChannelProvider row{"simplex", "SimpleX", "simplex-chat CLI WebSocket · the helper stays yours", kSimplexFields};
  row.written_outside_reply = false;
  return row;
}

}  // namespace qv::channels::simplex
