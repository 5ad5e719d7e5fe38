/*
 * Registers the chat windows' read-only commands and works out which chat providers can be chosen.
 * The provider list runs through the built-in rows, the custom gateway, the council and the
 * command-line engines, and gives each the same JSON shape. Whether a row is ready comes from the
 * credential store, from the council's presets or from finding a program on the machine. The
 * council check reuses the key check for its models, and this code caches nothing between calls.
 */
#include "app/chat/surface_commands.h"

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/history_view.h"
#include "app/chat/peer_thread.h"
#include "app/coding/cli_engine.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"
#include "app/settings/credentials.h"
#include "app/settings/stored_keys.h"

namespace qv::chat {

namespace {

// A key counts as present only when its entry exists, reads without error, holds a value and that
// value is not empty; a failed read therefore looks the same as no key.
bool credential_present(const settings::Credentials& credentials, std::string_view name) {
  auto entry = credentials.entry(name);
  if (!entry) return false;
  auto value = entry->read();
  return value && *value && !(*value)->empty();
}

// A sign-in provider is set up by its stored sign-in, any other by its key.
bool key_present(const settings::Credentials& c, std::string_view provider) {
  // Returns either way, so a plain key stored for a sign-in provider does not count.
  if (providers::is_account_provider(provider)) return providers::accounts::load_oauth_grant(c, provider).ok();
  const std::string name = fmt::format("provider-{}", provider);
  if (credential_present(c, name)) return true;
  // A key saved before the entries were renamed still counts.
  const auto older = settings::stored_key_entry_name(name);
  return older && credential_present(c, *older);
}

OrderedJson entry(std::string_view id, std::string_view label, std::string_view dialect, std::string_view base_url,
                  std::string_view default_model, std::optional<std::string_view> env_var, std::string_view accent,
                  bool keyless, std::optional<std::string> unavailable, bool present, bool is_custom, bool oauth) {
  // An absent envVar or unavailable is written as null, not left out, so each row carries the same
  // twelve keys.
  OrderedJson e;
  e["id"] = id;
  e["label"] = label;
  e["dialect"] = dialect;
  e["baseUrl"] = base_url;
  e["defaultModel"] = default_model;
  e["envVar"] = env_var ? OrderedJson(*env_var) : OrderedJson(nullptr);
  e["accent"] = accent;
  e["keyless"] = keyless;
  e["unavailable"] = unavailable ? OrderedJson(*unavailable) : OrderedJson(nullptr);
  e["keyPresent"] = present;
  e["isCustom"] = is_custom;
  e["oauth"] = oauth;
  return e;
}

bool slot_usable(const settings::MoaSlot& slot) { return !slot.provider.empty() && !slot.model.empty(); }

// A council cannot sum up its own advice.
bool aggregator_usable(const settings::MoaSlot& slot) { return slot_usable(slot) && slot.provider != "moa"; }

// A keyless built-in provider needs no stored credential; any other id, including one outside the
// built-in table, is judged by its sign-in or key.
bool provider_reachable(const settings::Credentials& c, std::string_view provider) {
  if (auto row = providers::builtin_provider(provider); row && row->keyless) return true;
  return key_present(c, provider);
}

// Why the council cannot be chosen, or none when every member of a complete preset can run.
std::optional<std::string> council_unavailable(const settings::Credentials& c, const settings::MoaSettings& moa) {
  if (moa.presets.empty()) return "Create a council in Settings → Council";
  // Presets that are off, or lack a usable aggregator or member, are skipped, but every complete
  // one must be reachable. With two complete presets, one connected and one missing a key, the
  // answer is the connect message; with only unfinished ones this stays false and the finish
  // message is returned.
  bool complete = false;
  for (const auto& [name, preset] : moa.presets) {
    bool member = false;
    // One enabled reference with both a provider and a model is enough.
    for (const auto& ref : preset.reference_models) member = member || (ref.enabled && slot_usable(ref));
    if (!preset.enabled || !aggregator_usable(preset.aggregator) || !member) continue;
    complete = true;
    if (!provider_reachable(c, preset.aggregator.provider)) return "Connect every council model in AI providers";
    // Disabled or half-filled references are passed over here too, so they cannot hold back a
    // preset that is otherwise complete.
    for (const auto& ref : preset.reference_models)
      if (ref.enabled && slot_usable(ref) && !provider_reachable(c, ref.provider))
        return "Connect every council model in AI providers";
  }
  if (!complete) return "Finish the council in Settings → Council";
  return std::nullopt;
}

}  // namespace

OrderedJson chat_provider_list(const settings::Settings& s, const settings::Credentials& c) {
  OrderedJson list = OrderedJson::array();
  for (const auto& row : providers::builtin_provider_rows()) {
    const bool oauth = providers::is_account_provider(row.id);
    list.push_back(entry(row.id, row.display_name, row.dialect == providers::kDialectAnthropic ? "anthropic" : "openAI",
                         row.base_url, row.default_model, row.key_env, row.color, row.keyless,
                         row.note ? std::optional<std::string>(std::string(*row.note)) : std::nullopt,
                         key_present(c, row.id), false, oauth));
  }
  list.push_back(entry("custom", "Custom gateway",
                       s.custom_dialect == settings::Dialect::anthropic ? "anthropic" : "openAI", "", "", std::nullopt,
                       providers::kNeutralColor, false, std::nullopt, key_present(c, "custom"), true, false));
  auto council = council_unavailable(c, s.moa);
  // Taken before council is moved into the row below.
  const bool council_ready = !council;
  list.push_back(entry("moa", "Mixture of Agents", "openAI", "", "", std::nullopt, "#8B7CFF", false, std::move(council),
                       council_ready, false, false));
  for (const auto& cli : coding::cli_engines()) {
    // For these engines keyPresent means that the program was found; no credential is read. When
    // it is missing, unavailable carries the install hint.
    const bool found = coding::find_cli_program(cli.program).has_value();
    list.push_back(entry(cli.id, cli.label, "openAI", "", "", std::nullopt, providers::kNeutralColor, true,
                         found ? std::nullopt : std::optional<std::string>(std::string(cli.install_hint)), found, false,
                         false));
  }
  return list;
}

void register_surface_commands(ipc::CommandRegistry& r) {
  r.sync("chat_history", {"companionId", "provider"},
         [](Chat& chat, std::string companion_id, std::string) {
           // For companion "ada" this reads the thread "ada:conversation".
           return thread_history_json(chat, fmt::format("{}:conversation", companion_id));
         });
  r.sync("companion_peer_thread", {"companionId", "peerId"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id,
            std::string peer_id) -> Result<OrderedJson> {
           return companion_peer_thread(store, chat, shared.load(), companion_id, peer_id);
         });
  r.sync("chat_providers", {}, [](settings::Shared& shared, settings::StoredKeys& keys) -> Result<OrderedJson> {
    return chat_provider_list(shared.settings(), keys.credentials());
  });
  r.sync("gif_available", {}, [](const ipc::Caller& caller, settings::StoredKeys& keys) -> Result<OrderedJson> {
    // Other windows get a plain false instead of an error, and the credential store is not read
    // for them.
    if (caller.label() != "island" && caller.label() != "workspace") return OrderedJson(false);
    return OrderedJson(credential_present(keys.credentials(), "gif-giphy"));
  });
  r.sync("places_available", {},
         [](settings::Shared& shared) -> Result<OrderedJson> { return OrderedJson(shared.load().places_cards); });
}

}  // namespace qv::chat
