/*
 * Describes the iMessage channel with one required setting. Its key, "command", must stay the same
 * as the one the bridge code reads to start the program and to find it when sending.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::imessage {

namespace {

constexpr std::array kImessageFields{
    text("command", "Command", "ssh mac.local imsg rpc",
         "Runs as typed, without a shell, and must speak imsg's JSON-RPC on its output. Use SSH key "
         "sign-in: there is no terminal to type a password.",
         kRequired)};

}  // namespace

ChannelProvider imessage_catalogue_row() {
  return {"imessage", "iMessage", "imsg rpc on your Mac · the command stays yours", kImessageFields};
}

}  // namespace qv::channels::imessage
