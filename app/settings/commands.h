#pragma once
// The front-end commands of the settings area: backups and stored keys. Each checks the
// calling window itself, after its arguments were read.

#include "app/ipc/commands.h"
#include "app/settings/backup.h"
#include "app/settings/stored_keys.h"

namespace qv::settings {

void register_commands(ipc::CommandRegistry& registry);

// The handlers, as registered (the area's tests call them directly).
Task<Result<OrderedJson>> backup_now(const ipc::Caller& caller, Backups& backups);
Task<Result<OrderedJson>> backup_restore(const ipc::Caller& caller, Backups& backups, std::string day);
Result<OrderedJson> backup_list(const ipc::Caller& caller);
Result<Json> secret_present(const ipc::Caller& caller, StoredKeys& keys, std::string key);
Result<Json> secret_set(const ipc::Caller& caller, StoredKeys& keys, std::string key, std::string value);
Result<Json> secret_clear(const ipc::Caller& caller, StoredKeys& keys, std::string key);
Task<Result<OrderedJson>> stored_keys_list(const ipc::Caller& caller, StoredKeys& keys);

}  // namespace qv::settings
