/*
 * Reads, writes and clears one keyed row for the primary choice, and uses it to pick a new owner
 * when a companion is deleted. The hand-over runs in a fixed order: drop a stale choice, pick a
 * target, rewrite the rows in one UPDATE, then list the connections and start the enabled ones.
 */
#include "app/channels/primary.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/store.h"
#include "app/core/log.h"

namespace qv::channels {

std::optional<std::string> load_primary_companion(const ChannelsStore& store) {
  auto db = store.open();
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT value FROM channel_prefs WHERE key='primary_companion'");
  if (!st) return std::nullopt;
  auto row = st->step();
  // A failed step and a missing row both end here, so a caller cannot tell an unset choice from a
  // read error.
  if (!row || !*row) return std::nullopt;
  std::string value = st->text(0);
  if (value.empty()) return std::nullopt;
  return value;
}

Result<void> save_primary_companion(const ChannelsStore& store, const std::optional<std::string>& companion_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  if (!companion_id) return db->run("DELETE FROM channel_prefs WHERE key='primary_companion'");
  return db->run(
      "INSERT INTO channel_prefs (key, value) VALUES ('primary_companion', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      *companion_id);
}

std::size_t move_connections_of_deleted_companion(ChannelsState& state, std::string_view deleted_id,
                                                  const std::vector<std::string>& remaining) {
  auto primary = load_primary_companion(state.store);
  if (primary && *primary == deleted_id) {
    if (auto cleared = save_primary_companion(state.store, std::nullopt); !cleared)
      append_app_log(fmt::format("the deleted companion could not be cleared as the primary companion: {}",
                                 cleared.error().message));
    // Reset even when the clear failed, so the deleted companion cannot become the target below.
    primary.reset();
  }
  std::optional<std::string> target;
  if (primary && std::find(remaining.begin(), remaining.end(), *primary) != remaining.end()) target = primary;
  if (!target)
    for (const auto& id : remaining)
      if (id != deleted_id) {
        target = id;
        break;
      }
  if (!target) return 0;
  auto db = state.store.open();
  if (!db) return 0;
  if (!db->run("UPDATE channel_connections SET companion_id=?2 WHERE companion_id=?1", deleted_id, *target)) return 0;
  // Read straight after the UPDATE, before another statement on this connection can change the
  // count.
  const auto moved = static_cast<std::size_t>(db->changes());
  if (moved == 0) return 0;
  // The filter is by new owner, so enabled connections the target already had are started as well.
  if (auto list = list_channel_connections(state))
    for (const auto& c : *list)
      if (c.companion_id == *target && c.enabled) start_channel(state, c.id);
  append_app_log(fmt::format("{} channel connection(s) moved to the primary companion", moved));
  return moved;
}

}  // namespace qv::channels
