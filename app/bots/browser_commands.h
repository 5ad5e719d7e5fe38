#pragma once
// The workspace's commands for a companion's bot browser and bot phone: the browser's view
// and the person's own actions on it, its connection (a proxy address in the connection
// file, its password in the credential store), and the phone's commands: its status, the
// switch in computers.db, starting and stopping its emulator, and the person's own steps and
// app installs on it. Every phone command answers the missing SDK's sentence while no SDK is
// found.
//
// Thread safety: the handlers run on the IPC's executors; each reaches the managed registry
// of bot browsers and the managed credentials.

#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::settings {
class Credentials;
}

namespace qv::bots {

class BrowserBots;

Task<Result<OrderedJson>> bot_browser_view(const ipc::Caller& caller, BrowserBots& bots, std::string companion_id);
Task<Result<OrderedJson>> bot_browser_action(const ipc::Caller& caller, BrowserBots& bots, std::string companion_id,
                                             std::string action,
                                             std::optional<Json> input, std::optional<std::string> token);
Task<Result<OrderedJson>> bot_browser_connection(const ipc::Caller& caller, settings::Credentials& credentials,
                                                 std::string companion_id);
Task<Result<OrderedJson>> bot_browser_connection_set(const ipc::Caller& caller, BrowserBots& bots,
                                                     settings::Credentials& credentials,
                                                     std::string companion_id, std::string address,
                                                     std::optional<std::string> password);

// Removes the companion's saved browser proxy password; a missing entry counts as success.
Result<void> delete_browser_proxy_password(const settings::Credentials& credentials, std::string_view companion_id);

// The companion's saved proxy password in `credentials`, when there is one.
std::optional<std::string> saved_browser_proxy_password(const settings::Credentials& credentials,
                                                        std::string_view companion_id);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::bots
