#pragma once
// The families of the tools the common core lists from other modules' sources: the web
// search and page fetch, this computer's desktop, the bot's devices, coding, the vault's
// secrets and the connectors. Each runs its calls through the gates that belong to them
// (approvals, device checks, the computer claims) and then the registry's executor routes,
// read at each call; a route with no executor answers a refusal, never a success.
//
// The common core lists their tools itself (`turn_tool_definitions`), so their `offer` adds
// nothing.
//
// Thread safety: the families only read the registry they were built with, which is filled
// before the first turn; several calls may run at once.

#include <memory>

#include "app/extension/tools.h"

namespace qv::tools {

class ToolExecutorRegistry;

class CoreFamilies {
 public:
  // `registry` must outlive the families.
  explicit CoreFamilies(const ToolExecutorRegistry& registry);
  ~CoreFamilies();
  CoreFamilies(const CoreFamilies&) = delete;
  CoreFamilies& operator=(const CoreFamilies&) = delete;

  const extension::ToolFamily* web() const { return web_.get(); }
  const extension::ToolFamily* computer_use() const { return computer_use_.get(); }
  const extension::ToolFamily* bot_devices() const { return bot_devices_.get(); }
  const extension::ToolFamily* coding() const { return coding_.get(); }
  const extension::ToolFamily* secrets() const { return secrets_.get(); }
  const extension::ToolFamily* connectors() const { return connectors_.get(); }

 private:
  std::unique_ptr<extension::ToolFamily> secrets_;
  std::unique_ptr<extension::ToolFamily> web_;
  std::unique_ptr<extension::ToolFamily> computer_use_;
  std::unique_ptr<extension::ToolFamily> bot_devices_;
  std::unique_ptr<extension::ToolFamily> coding_;
  std::unique_ptr<extension::ToolFamily> connectors_;
};

}  // namespace qv::tools
