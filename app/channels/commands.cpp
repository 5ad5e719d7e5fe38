/*
 * Answers the front end's channel calls as thin handlers over the connection, guard, sender and
 * primary-companion stores. A gated handler checks the window's label before it touches a store,
 * then delegates, and hands back either JSON or the error it got. Reading the catalogue and
 * reading the primary companion have no gate. Nothing is cached between calls, so each answer
 * reflects what the stores hold at that moment.
 */
#include "app/channels/commands.h"

#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/guard.h"
#include "app/channels/lifecycle.h"
#include "app/channels/primary.h"
#include "app/channels/roles.h"
#include "app/ipc/call.h"
#include "app/ipc/events.h"

namespace qv::channels {

namespace {

Error only_settings() { return fail(std::string(kOnlySettings)); }

}  // namespace

// The match is exact and case-sensitive: "Settings" or "settings-2" is refused.
bool is_settings_or_workspace_window(std::string_view window) {
  return window == "settings" || window == "workspace";
}

OrderedJson channel_catalog() { return channel_catalog_json(); }

Result<OrderedJson> channel_list(std::string_view window, const ChannelsState& state) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  auto list = list_channel_connections(state);
  if (!list) return std::move(list).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& c : *list) out.push_back(connection_to_json(c));
  return out;
}

// Deletion reports two things apart: whether the rows went, and the overall result. The caller can
// therefore get an error for a connection that no longer exists.
Result<void> channel_remove(std::string_view window, ChannelsState& state, std::string_view id) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  // This must precede start_channel, which is called only once the rows are gone; a deletion that
  // left them leaves the runner untouched.
  auto outcome = delete_channel_connection(state, id);
  // Once the rows are gone nothing may keep running for the connection, even when its
  // secrets could not all be removed.
  if (outcome.rows_deleted) start_channel(state, id);
  return outcome.result;
}

Result<OrderedJson> channel_guard_get(std::string_view window, const ChannelsStore& store) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  return guard_to_json(load_guard(store));
}

// Parsing comes before the gate, so a malformed guard from a foreign window gets the argument
// error, and a well-formed one gets the window refusal. Null is turned away here and never reaches
// guard_from_json.
Result<OrderedJson> channel_guard_set(std::string_view window, const ChannelsStore& store, const Json& value) {
  auto guard = value.is_null() ? Result<Guard>(fail("expected a value, found null")) : guard_from_json(value);
  if (!guard) return fail(ipc::invalid_argument_error("channel_guard_set", "guard", guard.error().message));
  if (!is_settings_or_workspace_window(window)) return only_settings();
  if (auto saved = save_guard(store, *guard); !saved) return std::move(saved).error();
  // The answer is built from the parsed guard that was saved, not from the raw argument.
  return guard_to_json(*guard);
}

Result<OrderedJson> channel_senders(std::string_view window, const ChannelsStore& store) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  auto senders = list_allowed_senders(store);
  if (!senders) return std::move(senders).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& s : *senders)
    out.push_back(OrderedJson{
        {"connectionId", s.connection_id}, {"senderId", s.sender_id}, {"senderName", s.sender_name}, {"role", s.role}});
  return out;
}

Result<void> channel_sender_role(std::string_view window, const ChannelsStore& store, std::string_view connection_id,
                                 std::string_view sender_id, std::string_view role) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  return change_sender_role(store, connection_id, sender_id, role);
}

Result<void> channel_sender_remove(std::string_view window, const ChannelsStore& store,
                                   std::string_view connection_id, std::string_view sender_id) {
  if (!is_settings_or_workspace_window(window)) return only_settings();
  return remove_allowed_sender(store, connection_id, sender_id);
}

OrderedJson primary_companion_get(const ChannelsStore& store) {
  return json_or_null(load_primary_companion(store));
}

// The order is gate, lookup, save, event. A failure at one step returns before the next, so a
// refused choice changes nothing and notifies nobody.
Result<void> primary_companion_set(std::string_view window, const ChannelsStore& store, const companions::CompanionsStore& companion_store,
                                   const companions::CompanionSettings& settings,
                                   ipc::EventSink& events, const std::optional<std::string>& companion_id) {
  if (!is_settings_or_workspace_window(window)) return fail(std::string(kOnlySettingsAndStudio));
  // Without an id the lookup is skipped and the empty choice itself is saved, which clears the
  // primary companion.
  if (companion_id) {
    auto companion = companions::load_companion(companion_store, *companion_id, settings);
    if (!companion) return std::move(companion).error();
  }
  if (auto saved = save_primary_companion(store, companion_id); !saved) return saved;
  // Sent only after the save succeeded, so a window that reloads on it reads the new choice. The
  // payload is null and does not say which companion was chosen.
  events.emit_all("companions-changed", OrderedJson(nullptr));
  return ok();
}

}  // namespace qv::channels
