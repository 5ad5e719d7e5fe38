#pragma once
// `channel_save`: creating a connection or changing one from the settings page. The draft
// is checked (provider, name, required fields, a credential another connection of the same
// provider already uses), the provider's settings check runs when the draft changes what
// the runner would use, then the row is written, the typed secrets stored and the runner
// restarted. The answer is the connection as the listing shows it. A missing required field
// is refused with "Enter the {label}." before any check runs.
//
// Thread safety: any number of saves may run at once; the writing step of one save runs
// after the other's (a process-wide lock held for that step only, never across the check).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::settings {
struct Settings;
}

namespace qv::channels {

inline constexpr std::string_view kUnknownProvider = "Unknown channel provider.";
inline constexpr std::string_view kChannelNameRefusal = "Enter a channel name up to 80 characters.";
inline constexpr std::string_view kProviderChange = "A channel connection cannot change provider.";
inline constexpr std::string_view kNotSaved = "Channel connection was not saved.";
inline constexpr std::size_t kChannelNameChars = 80;

struct ChannelDraft {
  std::optional<std::string> id;
  std::string provider;
  std::string name;
  std::string companion_id;
  bool enabled = false;
  OrderedJson config = OrderedJson::object();
  std::map<std::string, std::string> secrets;
};

// Reads the command's argument; a missing required key or a value of the wrong type is
// refused with the reader's sentence. Unknown keys are ignored.
// `config` keeps the key order of `value`.
Result<ChannelDraft> parse_channel_draft(const OrderedJson& value);

// The draft's catalogue entry, or the refusal of its provider or name.
Result<const ChannelProvider*> validate_channel_draft(const ChannelDraft& draft);
// True without a stored connection, or when the provider or the config object differ.
bool draft_changes_settings(const std::optional<ChannelConnection>& stored, const ChannelDraft& draft);
// True when a typed secret is not blank.
bool draft_has_new_secret(const ChannelDraft& draft);
// The stored provider id of the connection, none without a row.
Result<std::optional<std::string>> check_provider_unchanged(Db& db, std::string_view id);

// The whole save. `settings` gives the live settings the companion is looked up in.
Task<Result<OrderedJson>> channel_save(std::string window, ChannelsState& state,
                                       std::function<settings::Settings()> settings, ChannelDraft draft);

}  // namespace qv::channels
