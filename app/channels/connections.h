#pragma once
// Connection records: the rows of `channel_connections` with each connection's present
// secrets and its live status and display texts, as the settings page lists them and
// runners read them.
//
// Thread safety: every function may be called from any thread. The listing holds the
// status registry's lock while it converts the rows (it reads the credential store then),
// taking the display and priority locks inside it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/registries.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::settings {
struct ChannelKeyFacts;
}

namespace qv::channels {

// Appended to every listed status while no Secret Service keeps the secrets: they are gone at
// the next start.
inline constexpr std::string_view kSecretsInMemoryNote =
    " (secrets are kept in memory for this run only: no Secret Service answered, so they are gone at the next "
    "start)";

// One connection, in its JSON key order.
struct ChannelConnection {
  std::string id;
  std::string provider;
  std::string name;
  std::string companion_id;
  bool enabled = false;
  OrderedJson config = OrderedJson::object();
  std::vector<std::string> secrets_present;
  std::string status;
  std::optional<std::string> priority;
  std::optional<std::string> endpoint;
  std::optional<std::string> qr_svg;
  std::optional<std::string> note;
};

OrderedJson connection_to_json(const ChannelConnection& connection);

// A stored JSON object text, keys in their order; anything else reads as the empty object.
OrderedJson parse_stored_object(std::string_view text);

// Every connection, ordered by name and then id.
Result<std::vector<ChannelConnection>> list_channel_connections(const ChannelsState& state);
// The connection with exactly that id, none when absent, or the listing's failure.
Result<std::optional<ChannelConnection>> find_channel_connection(const ChannelsState& state, std::string_view id);
// Takes the first record with that id out of the list.
std::optional<ChannelConnection> take_connection_by_id(std::vector<ChannelConnection>& list, std::string_view id);
// The adapter state of the connection; a missing row is a failure.
Result<OrderedJson> load_connection_state(const ChannelsStore& store, std::string_view id);

// What the settings window's overview of stored keys shows of each connection: its id and
// name, its provider's label (none for a provider the catalogue does not know) and, per
// present secret, the label of that field (none when the provider has no such field).
Result<std::vector<settings::ChannelKeyFacts>> channel_key_facts(const ChannelsState& state);

}  // namespace qv::channels
