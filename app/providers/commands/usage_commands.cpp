/*
 * Answers the usage commands by reading stored usage and limits through the providers area and
 * shaping them as JSON. A failed read or write is handed on as the command's own error, while a
 * status line that can't be confirmed is merely reported as not installed. Only the command that
 * changes limits looks at which window is calling.
 */
#include "app/providers/commands/usage_commands.h"

#include "app/coding/coding_hooks.h"
#include "app/providers/usage_view.h"

namespace qv::providers::commands {

bool statusline_installed() {
  const auto& claude = coding::find_hook_harness("claude");
  auto settings = coding::read_agent_settings_file(coding::home_path(claude.settings_file));
  // The object check comes before `find`, so missing, unreadable or oddly shaped settings all
  // count as not installed.
  if (!settings || !settings->is_object()) return false;
  auto it = settings->find("statusLine");
  return it != settings->end() && coding::is_own_statusline_command(*it);
}

Result<OrderedJson> usage_receipt(std::string run_id) { return providers::stored_receipt_json(run_id); }

Result<OrderedJson> usage_overview() {
  auto month = providers::month_usage_json();
  // There is no partial overview: if either the month or the plan windows can't be read, the whole
  // command fails.
  if (!month) return std::move(month).error();
  auto windows = providers::read_plan_windows();
  if (!windows) return std::move(windows).error();
  OrderedJson out = OrderedJson::object();
  out["month"] = std::move(*month);
  out["windows"] = providers::plan_windows_json(*windows);
  out["statuslineInstalled"] = statusline_installed();
  return out;
}

Result<OrderedJson> usage_limits(std::string companion) {
  auto limits = providers::read_companion_limits(companion);
  if (!limits) return std::move(limits).error();
  return providers::limits_json(*limits);
}

Result<OrderedJson> set_usage_limits(const ipc::Caller& caller, std::string companion, ipc::UniqueKeyObject limits) {
  auto read = providers::limits_from_json(limits.value);
  // Malformed limits are reported before the caller's window is checked, and nothing has been
  // stored by then.
  if (!read) return fail(ipc::invalid_argument_error("set_usage_limits", "limits", read.error().message));
  if (caller.label() != "workspace" && caller.label() != "settings")
    return fail("Only Settings or the Workspace can change limits.");
  auto stored = providers::store_companion_limits(companion, std::move(*read));
  if (!stored) return std::move(stored).error();
  return OrderedJson(nullptr);
}

// The argument names follow the order of the handler's parameters; the `caller` parameter has no
// name here.
void register_usage_commands(ipc::CommandRegistry& r) {
  r.sync<&usage_receipt>("usage_receipt", {"runId"});
  r.sync<&usage_overview>("usage_overview", {});
  r.sync<&usage_limits>("usage_limits", {"companion"});
  r.sync<&set_usage_limits>("set_usage_limits", {"companion", "limits"});
}

}  // namespace qv::providers::commands
