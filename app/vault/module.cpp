#include "app/vault/module.h"

#include <memory>

#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/platform/account.h"
#include "app/platform/session_lock.h"
#include "app/settings/credentials.h"
#include "app/vault/commands.h"
#include "app/vault/service.h"

namespace qv::vault {

void install(extension::Modules& m) {
  VaultParts parts;
  parts.credentials = m.require<settings::Credentials>();
  parts.data_dir = app_data_dir();
  parts.session = platform::open_session_lock();
  parts.prompt = platform::open_credential_prompt();
  parts.check_account = [](std::string_view password) { return platform::check_account_password(password); };
  m.manage(std::make_shared<Vault>(std::move(parts)));
  register_commands(m.commands());
}

}  // namespace qv::vault
