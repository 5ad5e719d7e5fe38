#pragma once
// The families of the tools the common core lists from other modules' sources: the web
// search and page fetch, this computer's desktop, the bot's devices, coding, the vault's
// secrets and the connectors. Each runs its calls through the gates that belong to them
// (approvals, device checks, the computer claims) and then the registry's executor routes,
// read at each call; a route with no executor answers a refusal, never a success. What the
// gates need comes with `CoreServices` when the families are built.
//
// The common core lists their tools itself (`turn_tool_definitions`), so their `offer` adds
// nothing.
//
// Thread safety: the families only read the registry and the services they were built with,
// filled before the first turn; several calls may run at once. The computer claims have
// their own lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/extension/tools.h"
#include "app/tools/dispatch.h"
#include "app/core/log.h"
#include "app/tools/ports.h"

namespace qv::tools {

// What the common core's families are built with, besides the routes. A null port refuses
// what needs it.
struct CoreServices {
  const ApprovalAsker* approvals = nullptr;  // null: every ask is denied
  // The hook approvals waiting in the island; an acting desktop action waits while any does.
  const approvals::Pending* hook_approvals = nullptr;
  // The bot's devices: a background task's title (null: it cannot be read), the sign-in
  // form open on a bot's computer and the secrets typed for the bot (null: no form is open,
  // answers are kept as they are), and where an MCP App's card is kept (null: it is not).
  const BackgroundTaskTitles* task_titles = nullptr;
  std::shared_ptr<const BotSignIns> sign_ins;
  std::shared_ptr<const McpAppCards> mcp_app_cards;
  // Where a look at the desktop marks the turn's run as having read outside content (null:
  // nothing is marked).
  std::shared_ptr<const OutsideContentMarks> outside_marks;
  const LogSink* log = &app_log();
};

class CoreFamilies {
 public:
  // `registry`, and what `services` points at, must outlive the families.
  CoreFamilies(const ToolExecutorRegistry& registry, CoreServices services);
  ~CoreFamilies();
  CoreFamilies(const CoreFamilies&) = delete;
  CoreFamilies& operator=(const CoreFamilies&) = delete;

  const extension::ToolFamily* web() const { return web_.get(); }
  const extension::ToolFamily* computer_use() const { return computer_use_.get(); }
  const extension::ToolFamily* bot_devices() const { return bot_devices_.get(); }
  const extension::ToolFamily* coding() const { return coding_.get(); }
  const extension::ToolFamily* secrets() const { return secrets_.get(); }
  const extension::ToolFamily* connectors() const { return connectors_.get(); }
  // The bot computers held by background tasks; a task's claims go when its run ends.
  ComputerClaims& claims() const { return *claims_; }
  // Where the background module's task titles are pointed once every module is installed.
  const BackgroundTaskTitles*& task_titles() { return services_->task_titles; }

 private:
  std::unique_ptr<CoreServices> services_;
  std::unique_ptr<ComputerClaims> claims_;
  std::unique_ptr<extension::ToolFamily> secrets_;
  std::unique_ptr<extension::ToolFamily> web_;
  std::unique_ptr<extension::ToolFamily> computer_use_;
  std::unique_ptr<extension::ToolFamily> bot_devices_;
  std::unique_ptr<extension::ToolFamily> coding_;
  std::unique_ptr<extension::ToolFamily> connectors_;
};

}  // namespace qv::tools
