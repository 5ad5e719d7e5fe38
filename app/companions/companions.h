#pragma once
// Companions: the `Companion` record, the `companions.db` store with its built-in initial
// companion "quon", saving a companion, the picture check, and the small model-menu helpers
// the channel /model command uses. JSON forms of the record are in companion_json.h.
//
// Thread safety: every function may be called from any thread. Listing, loading and
// deleting share the given `CompanionsStore`'s one connection to `companions.db`, opened and
// checked once per data folder and used under the store's lock; `CompanionsStore::lend` and
// saving take connections lent from its pool, set up once per file. New companion
// ids come from the process's one id sequence (`new_id`). SQLite's write-ahead log and the
// 5-second busy timeout serialise writers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/companions/store.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::companions {

// A companion as the whole program sees it. Fields are in the record's JSON key order.
struct Companion {
  std::string id;
  std::string name;
  std::string color;
  std::string expression;
  std::string skin = "quon";
  std::string shape = "classic";
  std::string finish = "classic";
  std::string theme;
  std::string instructions;
  std::string notes;
  std::string provider;
  std::string model;
  std::string effort;
  std::string voice;
  bool computer_use = false;
  bool coding_tools = false;
  bool mcp_tools = false;
  std::vector<std::string> connector_ids;
  std::vector<std::string> tags;
  std::string avatar;

  bool operator==(const Companion&) const = default;
};

inline constexpr std::string_view kInitialCompanionId = "quon";

// The settings the companion store reads: the initial companion takes its theme, provider,
// model and tool flags from them when it is first inserted (keys of settings.json noted).
struct CompanionSettings {
  std::string theme = "luna";                          // theme
  std::string chat_provider = "anthropic";             // chatProvider
  std::map<std::string, std::string> provider_models;  // providerModels
  bool computer_use = false;                           // computerUse
  bool coding_tools = false;                           // codingTools
};

// ---- The record --------------------------------------------------------------------------

// Sets the fixed face: skin "quon", shape "classic", expression "surprised".
void reset_companion_face(Companion& companion);

// ---- The store ---------------------------------------------------------------------------

// Inserts "quon" unless a row with that id exists; never overwrites it.
Result<void> seed_initial_companion(Db& db, const CompanionSettings& settings);

// Every companion, initial one first, then by creation time and id.
Result<std::vector<Companion>> list_companions(const CompanionsStore& store, const CompanionSettings& settings);
// One companion; "Companion no longer exists." when there is no such row.
Result<Companion> load_companion(const CompanionsStore& store, std::string_view id, const CompanionSettings& settings);

// The columns every companion SELECT reads, in the order `companion_from_row` expects.
extern const std::string_view kCompanionColumns;
// One row of such a SELECT as a record (retired skins, theme renaming, face reset).
Result<Companion> companion_from_row(const Statement& row);

// ---- Save ---------------------------------------------------------------------------------

// Cleans, validates and stores a whole record; an empty id inserts a new companion. The
// stored picture is never changed: the result carries the picture the row holds.
Result<Companion> save_companion(const CompanionsStore& store, Companion companion, const CompanionSettings& settings);


// ---- Picture -----------------------------------------------------------------------------

inline constexpr std::size_t kAvatarMaxBytes = 393'216;
inline constexpr std::size_t kAvatarMaxPayloadChars = 524'292;

// Empty, or a "data:" URL of a PNG, JPEG or WebP picture within the size limit.
Result<void> check_avatar(std::string_view avatar);

// Checks and writes the picture (the text as received, or empty to clear) and returns the
// companion after the change.
Result<Companion> set_companion_avatar(const CompanionsStore& store, std::string_view id, std::string_view avatar,
                                       const CompanionSettings& settings);

// ---- Deletion in the companion store -------------------------------------------------------

// Removes the companion with its group memberships (handing on a group's lead and leaving a
// "{} left the group." line), room memberships and the exchanges it started, in one
// transaction. Tables that do not exist yet in the file hold nothing to remove.
// The same transaction records the removal, which stays recorded until the other stores have
// let go of the companion too (`end_companion_removal`).
Result<void> delete_companion_rows(const CompanionsStore& store, std::string_view id);
// The companions whose removal was recorded and never ended (an exit cut it off), oldest first.
// A record whose companion is still there, or that names the initial companion, was never a
// committed removal (the row goes in the same transaction): it is dropped, and not listed.
Result<std::vector<std::string>> unfinished_companion_removals(const CompanionsStore& store);
Result<void> end_companion_removal(const CompanionsStore& store, std::string_view id);

// ---- Repairs at start ---------------------------------------------------------------------

// The stored exchange turns whose exchange and origin companion still exist, read without
// changing the file; 0 when there is no companions.db yet. A file without the exchange
// tables fails.
Result<std::int64_t> stored_exchange_turns();

// Exchanges still marked 'running' become 'interrupted'.
Result<void> interrupt_running_exchanges(const CompanionsStore& store);
// Group runs still marked 'running' become 'interrupted' at `now_ms`, each with one closing
// system message "restart-<run id>"; a run found again by a later start keeps its one
// message. A run whose update fails is logged and the rest still close.
Result<void> interrupt_running_group_runs(const CompanionsStore& store, std::int64_t now_ms);

// ---- Model menu helpers (channel /model command) -------------------------------------------

struct MenuButton {
  std::string label;
  std::string data;
  bool operator==(const MenuButton&) const = default;
};

// "Families" ("mp:{provider}") when a provider is given, then "Providers" ("mb") when more
// than one provider is on offer.
std::vector<MenuButton> model_menu_nav_buttons(std::size_t provider_count,
                                               const std::optional<std::string>& provider_id);

// "{name} uses {model} on {provider}.", with "the provider's default model" for an empty
// model. `provider_display_name` is the caller's display name for the companion's provider.
std::string describe_companion_model(const Companion& companion, std::string_view provider_display_name);
// The same with the display name of the companion's own provider.
std::string describe_companion_model(const Companion& companion);

// True for an empty filter, or when the filter equals the model id's part before its
// first "/" (an id without "/" has an empty family).
bool matches_path_prefix(const std::optional<std::string>& family, std::string_view model_id);

// ---- Catalogue checks used by save ---------------------------------------------------------

// "api:" and 32 hex digits, or "mcp:" and 1-64 of A-Z a-z 0-9 - _.
bool is_valid_connector_id(std::string_view id);
// "custom", "moa", a coding-agent engine or a built-in provider id.
bool is_accepted_chat_provider(std::string_view id);
// "Custom gateway" for "custom", the built-in provider's display name, else the id itself.
std::string provider_display_name(std::string_view provider);

}  // namespace qv::companions
