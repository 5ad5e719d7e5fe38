/*
 * Describes Signal as a provider row with two required fields; their keys, `account` and `url`,
 * are the ones the adapter's own checks read from the settings, so a key can only be renamed in
 * both places.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::signal {

namespace {

constexpr std::array kSignalFields{
    text("account", "Phone number", "+15551234567", "The number signal-cli is registered or linked with.", kRequired),
    text("url", "Daemon address", "http://127.0.0.1:8080",
         "signal-cli daemon HTTP address. Start it with: signal-cli -a +NUMBER daemon --http "
         "127.0.0.1:8080",
         kRequired)};

}  // namespace

ChannelProvider signal_catalogue_row() {
  ChannelProvider row{"signal", "Signal", "signal-cli daemon · the helper stays yours", kSignalFields};
  row.busy_routing = true;
  return row;
}

}  // namespace qv::channels::signal
