/*
 * Answers the front end's requests about backups and stored keys, and connects each handler to its
 * command name. A handler first checks the caller's label, then calls Backups, list_backups or
 * StoredKeys and turns the result into JSON. The asynchronous ones hand their work to run_blocking
 * and stay suspended until it is done; the others finish within the call. Errors from below are
 * passed on, except that stored_keys_list replaces an exception with its own text.
 */
#include "app/settings/commands.h"

#include "app/async/runtime.h"
#include "app/settings/backup.h"
#include "app/settings/stored_keys.h"

namespace qv::settings {

namespace {

bool settings_or_workspace(const ipc::Caller& caller) {
  return caller.label() == "settings" || caller.label() == "workspace";
}

}  // namespace

Task<Result<OrderedJson>> backup_now(const ipc::Caller& caller, Backups& backups) {
  if (!settings_or_workspace(caller)) co_return fail("Only Settings or the Workspace can make backups.");
  Backups* kept = &backups;  // managed state: lives until exit
  auto summary = co_await caller.runtime().run_blocking([kept] { return kept->run_backup(); });
  if (!summary) co_return std::move(summary).error();
  co_return backup_reply_to_json(*summary);
}

Task<Result<OrderedJson>> backup_restore(const ipc::Caller& caller, Backups& backups, std::string day) {
  if (!settings_or_workspace(caller)) co_return fail("Only Settings or the Workspace can restore backups.");
  ipc::EventSink& events = caller.events();
  // `day` is a by-value parameter and lives in the coroutine frame, so the pointer stays good
  // across the co_await.
  const std::string* wanted = &day;  // see op_read: no owning captures through run_blocking
  Backups* kept = &backups;
  auto restored = co_await caller.runtime().run_blocking([kept, wanted] { return kept->restore_backup(*wanted); });
  if (!restored) co_return std::move(restored).error();
  // Sent only after a full restore; one that failed part-way returns above without the event.
  events.emit_all("backup-restored", OrderedJson(*restored));
  co_return OrderedJson(*restored);
}

Result<OrderedJson> backup_list(const ipc::Caller& caller) {
  if (!settings_or_workspace(caller)) return fail("Only Settings or the Workspace can read backups.");
  OrderedJson out = OrderedJson::array();
  for (const auto& summary : list_backups()) out.push_back(backup_summary_to_json(summary));
  return out;
}

Result<Json> secret_present(const ipc::Caller& caller, StoredKeys& keys, std::string key) {
  // Answers false instead of an error, which the caller cannot tell from a key that is not stored.
  if (!settings_or_workspace(caller)) return Json(false);
  // Only whether a value exists goes back, not the value.
  return Json(keys.get(key).has_value());
}

Result<Json> secret_set(const ipc::Caller& caller, StoredKeys& keys, std::string key, std::string value) {
  if (!settings_or_workspace(caller)) return fail("Only Settings and Workspace can save a secret.");
  if (auto r = keys.set(key, value); !r) return std::move(r).error();
  return Json(nullptr);
}

Result<Json> secret_clear(const ipc::Caller& caller, StoredKeys& keys, std::string key) {
  if (!settings_or_workspace(caller)) return fail("Only Settings can clear a secret.");
  if (auto r = keys.clear(key); !r) return std::move(r).error();
  return Json(nullptr);
}

Task<Result<OrderedJson>> stored_keys_list(const ipc::Caller& caller, StoredKeys& keys) {
  if (!settings_or_workspace(caller)) co_return fail("Only Settings can list stored keys.");
  std::optional<std::vector<StoredKeyInfo>> lines;
  try {
    const StoredKeys* kept = &keys;  // managed state: lives until exit
    lines = co_await caller.runtime().run_blocking([kept] { return kept->overview(); });
  } catch (const std::exception&) {
    co_return fail("Could not read the list of stored keys.");
  }
  OrderedJson out = OrderedJson::array();
  const std::string place = keys.credentials().place();
  for (const auto& line : *lines) out.push_back(stored_key_info_to_json(line, place));
  co_return out;
}

// The names in braces follow the order of each handler's own parameters, after the caller and the
// managed object.
void register_commands(ipc::CommandRegistry& r) {
  r.async<&backup_now>("backup_now");
  r.async<&backup_restore>("backup_restore", {"day"});
  r.sync<&backup_list>("backup_list");
  r.sync<&secret_present>("secret_present", {"key"});
  r.sync<&secret_set>("secret_set", {"key", "value"});
  r.sync<&secret_clear>("secret_clear", {"key"});
  r.async<&stored_keys_list>("stored_keys_list");
}

}  // namespace qv::settings
