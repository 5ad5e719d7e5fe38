#pragma once
// The front-end commands of the settings area: backups and stored keys. Each checks the
// calling window itself, after its arguments were read.

#include "app/shell/commands.h"

namespace qv::settings {

void register_commands(shell::CommandRegistry& registry);

// The handlers, as registered (the area's tests call them directly).
Task<Result<OrderedJson>> backup_now(const shell::Caller& caller);
Task<Result<OrderedJson>> backup_restore(const shell::Caller& caller, std::string day);
Result<OrderedJson> backup_list(const shell::Caller& caller);
Result<Json> secret_present(const shell::Caller& caller, std::string key);
Result<Json> secret_set(const shell::Caller& caller, std::string key, std::string value);
Result<Json> secret_clear(const shell::Caller& caller, std::string key);
Task<Result<OrderedJson>> stored_keys_list(const shell::Caller& caller);

}  // namespace qv::settings
