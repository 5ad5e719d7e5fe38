#pragma once
// The command interface's own commands: `boot`, `save_settings`, `quon_ui_query` and the
// page commands `pages_list`, `page_data_get`, `page_data_delete` and `page_decide`.
//
// The handlers reach the live settings through the settings area's `Shared` and everything
// else through `InterfaceState`, the area's managed state, which holds the chat store's
// listings when the store is open. What a save sets going elsewhere (window placement,
// queued background tasks) are the ports of `ports.h`.
// The decision routes are checked against the decision area's catalogue, the managed
// `decision::DecisionCatalog`, never a hook.
//
// Thread safety: `InterfaceState` is configured before the first call and read-only
// afterwards; the handlers may run on any thread at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/settings.h"
#include "app/ipc/commands.h"
#include "app/shell/interface/ports.h"

namespace qv::platform {
class DisplaySource;
}

namespace qv::decision {
class DecisionCatalog;
}

namespace qv::shell::interface {

// One conversation as `sessions.recent` lists it, in the listing's own order.
struct SessionEntry {
  std::string id;
  std::string title;
  std::optional<std::string> preview;
  std::int64_t updated_at = 0;  // Unix milliseconds
};

// What the UI queries read from the chat store.
class ChatListings {
 public:
  virtual ~ChatListings() = default;
  // The conversation listing of a thread key, or the store's error sentence.
  virtual Result<std::vector<SessionEntry>> conversation_list(std::string_view thread_key) const = 0;
  // The memory-fact search of a companion: result lines, or an error (read as no result).
  virtual Result<std::vector<std::string>> memory_fact_lines(std::string_view companion_id,
                                                             std::string_view query) const = 0;
};

class InterfaceState {
 public:
  InterfaceState();

  // Where `boot` finds the island's display; null: no display is known.
  std::shared_ptr<platform::DisplaySource> displays;

  // Switches launch at login on or off. Default: the XDG autostart entry of this program;
  // null: a save leaves it alone.
  std::shared_ptr<const LaunchAtLogin> launch_at_login;

  // The chat store's listings. Null: the store is not open ("Chat storage is unavailable.",
  // and no memory facts are searchable).
  std::shared_ptr<const ChatListings> chat;
};

void register_commands(ipc::CommandRegistry& registry);

// ---- The handlers, as registered ---------------------------------------------------------

Result<OrderedJson> boot(settings::Shared& shared, InterfaceState& state);

// `settings_value` is the `settings` argument as sent, read from the request's text where
// there is one; `events` hears `settings-changed`. The decision routes are repaired and
// checked against `catalog`.
Result<Json> save_settings(const ipc::Caller& caller, settings::Shared& shared, InterfaceState& state,
                           decision::DecisionCatalog& catalog, ipc::ArgumentWithText settings_value,
                           std::optional<bool> settings_page);

inline constexpr std::string_view kOnlySettingsEditCouncil = "Only Settings can edit a council.";

// Checks, normalises and saves the councils from the settings or workspace window; answers
// the saved record, and sends `settings-changed` with the whole settings.
Result<OrderedJson> moa_config_save(const ipc::Caller& caller, settings::Shared& shared, ipc::ArgumentWithText config);

Result<OrderedJson> quon_ui_query(companions::CompanionsStore& store, settings::Shared& shared, InterfaceState& state, std::string name,
                                  std::optional<Json> args);

// ---- Helpers of the settings save ----------------------------------------------------------

// The nine check-in sources that `muted` may hold.
const std::vector<std::string_view>& checkin_sources();
// Clamps the check-in policy in place.
void normalize_checkins_policy(settings::Policy& policy);
// The first failure of the council settings, as the user's sentence.
Result<void> validate_council_settings(const settings::MoaSettings& moa);

inline constexpr std::string_view kUnsupportedLanguage = "Choose one of the supported interface languages.";

}  // namespace qv::shell::interface
