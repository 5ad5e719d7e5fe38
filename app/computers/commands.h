#pragma once
// The workspace's commands for a companion's computer: configure, size, status, lifecycle,
// the person's control hold and a manual desktop action. Each answers the companion's status
// (the hold command answers null, an action its desktop answer) or its failure sentence.

#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::computers {

class Computers;

Task<Result<OrderedJson>> bot_computer_configure(Computers& c, std::string window, std::string companion_id,
                                                 bool enabled, std::string runtime);
Task<Result<OrderedJson>> bot_computer_size(Computers& c, std::string window, std::string companion_id,
                                            std::string size);
Task<Result<OrderedJson>> bot_computer_status(Computers& c, std::string window, std::string companion_id);
Task<Result<OrderedJson>> bot_computer_lifecycle(Computers& c, std::string window, std::string companion_id,
                                                 std::string action);
Task<Result<OrderedJson>> bot_computer_control(Computers& c, std::string window, std::string companion_id,
                                               std::string action, std::string token);
Task<Result<OrderedJson>> bot_computer_action(Computers& c, std::string window, std::string companion_id, Json input,
                                              std::optional<std::string> token);

// Registers the six commands against `computers`, which must outlive the registry.
void register_computer_commands(ipc::CommandRegistry& registry, Computers& computers);

}  // namespace qv::computers
