/*
 * Connects the sign-in accounts to the desktop. One function registers the object that hands a
 * sign-in address to the browser; the other lays the environment's JSON over the account
 * configuration held in the managed providers state, so that state must be managed before it runs.
 */
#include "app/program/accounts_wiring.h"

#include <cstdlib>
#include <memory>

#include "app/core/json.h"
#include "app/core/log.h"
#include "app/providers/accounts/ports.h"
#include "app/providers/commands/commands.h"
#include "app/shell/window_commands/window_commands.h"

namespace qv::program {

namespace {

class DesktopBrowser final : public providers::accounts::BrowserOpener {
 public:
  void open_url(std::string_view url) const override { shell::window_commands::open_url_in_browser(url); }
};

}  // namespace

Result<void> manage_sign_in_browser(ipc::StateRegistry& state) {
  return state.manage<providers::accounts::BrowserOpener>(std::make_shared<DesktopBrowser>());
}

void wire_accounts(ipc::StateRegistry& state) {
  auto* providers = state.find<providers::commands::ProvidersCommandsState>();
  if (!providers || !providers->accounts) return;
  auto& accounts = *providers->accounts;
  const char* text = std::getenv("QUONVELLI_ACCOUNTS_CONFIG");
  // Unset and empty both mean no overrides, and neither is logged.
  if (!text || !*text) return;
  auto parsed = parse_json(text, "account configuration");
  if (!parsed) {
    append_app_log("chat account configuration ignored: it is not a JSON object");
    return;
  }
  // A refused override returns before the assignment below, so accounts.config is not replaced.
  auto applied = providers::accounts::apply_account_overrides(accounts.config, *parsed);
  if (!applied) {
    append_app_log("chat account configuration ignored: " + applied.error().message);
    return;
  }
  accounts.config = std::move(*applied);
}

}  // namespace qv::program
