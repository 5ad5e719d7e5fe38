/*
 * Serves the settings commands that show and write changes to the coding agents' settings files. A
 * preview and its apply build the same edit, a function from the parsed settings to the new ones,
 * and hand it to the coding area with the file's path, so what is written comes from the same code
 * as what was shown. The window passes the previewed file's fingerprint back with the apply. Hook
 * changes to Claude are also noted in the program's own settings; status line changes are not.
 */
#include "app/relay/hook_commands.h"

#include <system_error>

#include <fmt/format.h>

#include "app/coding/coding_hooks.h"
#include "app/coding/hook_settings.h"
#include "app/core/log.h"
#include "app/ipc/commands.h"
#include "app/settings/settings.h"

namespace qv::relay {
namespace {

// Gate of the four preview and apply commands, by the calling window's label; `hook_harnesses`
// only reports and does not ask it.
bool settings_or_workspace(const ipc::Caller& caller) {
  return caller.label() == "settings" || caller.label() == "workspace";
}

// The returned edit keeps a reference to `harness`, so the row must outlive it; a temporary passed
// here would dangle.
coding::SettingsEdit edit_for(const coding::HookHarness& harness, bool install) {
  return [&harness, install](const OrderedJson& settings) {
    return install ? coding::add_harness_hooks(settings, harness) : coding::remove_harness_hooks(settings, harness);
  };
}

// Captures only the flag, so the edit may outlive this call. The command base is worked out when
// the edit runs, not when it is made.
coding::SettingsEdit statusline_edit(bool install) {
  return [install](const OrderedJson& settings) {
    return install ? coding::install_statusline(settings, coding::statusline_command_base())
                   : coding::remove_statusline(settings);
  };
}

OrderedJson hook_harnesses() {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : coding::hook_harnesses()) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = row.id;
    entry["label"] = row.label;
    // Worked out anew on each call, so the window sees a change made to an agent's file by hand.
    entry["status"] = coding::harness_hook_status_json(coding::harness_hook_status(row));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<OrderedJson> hooks_preview(const ipc::Caller& caller, std::string id, bool install) {
  if (!settings_or_workspace(caller)) return fail("Only Settings can preview hook changes.");
  const auto& harness = coding::find_hook_harness(id);
  ASSIGN_OR_RETURN(auto preview, coding::preview_settings_edit(coding::home_path(harness.settings_file), harness.flat,
                                                               edit_for(harness, install)));
  return coding::settings_preview_json(preview);
}

Result<Json> hooks_apply(const ipc::Caller& caller, settings::Shared& shared, std::string id, bool install,
                         std::string fingerprint) {
  if (!settings_or_workspace(caller)) return fail("Only Settings can write hook changes.");
  std::error_code ec;
  // Checked for an install only, so that hooks can still be removed when the relay program is
  // gone. The `error_code` overload does not throw on a file system error; such an error counts as
  // a missing file.
  if (install && !std::filesystem::is_regular_file(coding::hook_exe_path(), ec))
    return fail("The hook relay is missing. Restart Quonvelli before installing hooks.");
  const auto& harness = coding::find_hook_harness(id);
  // The agent's file comes first: when this fails, the command returns with the program's settings
  // untouched and no event sent.
  ASSIGN_OR_RETURN(auto backup, coding::apply_settings_edit(coding::home_path(harness.settings_file), harness.flat,
                                                            fingerprint, edit_for(harness, install)));
  auto stored = shared.update([&](settings::Settings& s) -> Result<void> {
    // Only Claude has such a flag; for another agent the update runs without changing a field, and
    // the event is still sent.
    if (harness.id == "claude") s.hooks_installed = install;
    return ok();
  });
  // The agent's file is written already; only the program's own note of it was lost.
  if (!stored) log_line("ui  hooks: settings not saved: {}", stored.error().message);
  (void)settings::emit_settings_changed(caller.events(), stored ? std::move(*stored) : shared.settings());
  return Json(backup.string());
}

Result<OrderedJson> statusline_preview(const ipc::Caller& caller, bool install) {
  if (!settings_or_workspace(caller)) return fail("Only Settings can preview this change.");
  const auto& claude = coding::find_hook_harness("claude");
  // Same file as Claude's hooks, but shown with a diff function of its own.
  ASSIGN_OR_RETURN(auto preview, coding::preview_settings_edit(coding::home_path(claude.settings_file), claude.flat,
                                                               statusline_edit(install), coding::statusline_diff));
  return coding::settings_preview_json(preview);
}

// Writes the agent's file only: unlike `hooks_apply` it keeps no flag and sends no settings event.
Result<Json> statusline_apply(const ipc::Caller& caller, bool install, std::string fingerprint) {
  if (!settings_or_workspace(caller)) return fail("Only Settings can write this change.");
  std::error_code ec;
  if (install && !std::filesystem::is_regular_file(coding::hook_exe_path(), ec))
    return fail("The hook relay is missing. Restart Quonvelli before installing the status line.");
  const auto& claude = coding::find_hook_harness("claude");
  ASSIGN_OR_RETURN(auto backup, coding::apply_settings_edit(coding::home_path(claude.settings_file), claude.flat,
                                                            fingerprint, statusline_edit(install)));
  return Json(backup.string());
}

}  // namespace

// The names in braces stand for the parameters after the caller and the shared settings, in the
// same order.
void register_commands(ipc::CommandRegistry& r) {
  r.sync_blocking<&hook_harnesses>("hook_harnesses");
  r.sync_blocking<&hooks_preview>("hooks_preview", {"id", "install"});
  r.sync_blocking<&hooks_apply>("hooks_apply", {"id", "install", "fingerprint"});
  r.sync_blocking<&statusline_preview>("statusline_preview", {"install"});
  r.sync_blocking<&statusline_apply>("statusline_apply", {"install", "fingerprint"});
}

}  // namespace qv::relay
