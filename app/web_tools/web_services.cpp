#include "app/web_tools/web_services.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/log.h"
#include "app/ipc/state.h"
#include "app/platform/credentials.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/commands/commands.h"
#include "app/providers/providers.h"
#include "app/tools/web/bot_reader.h"
#include "app/tools/web/web.h"
#include "app/vault/service.h"
#include "app/vault/tool_credentials.h"

namespace qv::web_tools {
namespace {

// The managed credentials, read entry by entry as the providers expect them.
class ManagedCredentials : public platform::CredentialStore {
 public:
  explicit ManagedCredentials(const settings::Credentials& credentials) : credentials_(credentials) {}
  Result<std::optional<std::string>> read(std::string_view entry) override {
    auto e = credentials_.entry(entry);
    if (!e) return e.error();
    return e->read();
  }
  Result<void> write(std::string_view, std::string_view) override { return fail("Keys are not written here."); }
  Result<void> remove(std::string_view) override { return fail("Keys are not removed here."); }

 private:
  const settings::Credentials& credentials_;
};


}  // namespace

// A sign-in's token through the accounts the providers' commands keep, which the program
// manages after the tools: they are looked up at the time of the search.
Task<Result<tools::web::AccountToken>> signed_in_token(const ipc::StateRegistry* registry, std::string provider) {
  auto* kept = registry->find<providers::commands::ProvidersCommandsState>();
  if (kept == nullptr || !kept->accounts)
    co_return fail(fmt::format("Sign in to {} in Settings first.", providers::provider_names(provider).first));
  std::shared_ptr<providers::accounts::Accounts> accounts = kept->accounts;
  auto access = co_await providers::accounts::account_access(*accounts, std::move(provider));
  if (!access) co_return std::move(access).error();
  tools::web::AccountToken token;
  token.access_token = std::move(access->access);
  token.project_id = access->project_id.value_or("");
  token.base_url = std::move(access->base_url);
  for (auto& [name, value] : access->headers) token.headers.push_back({std::move(name), std::move(value)});
  co_return token;
}

std::shared_ptr<const tools::web::WebServices> make_web_services(settings::Credentials credentials,
                                                                 const ipc::StateRegistry* registry,
                                                                 AsyncRuntime* runtime) {
  auto services = std::make_shared<tools::web::WebServices>();
  services->account_token = [registry](std::string provider) { return signed_in_token(registry, std::move(provider)); };
  services->api_key = [credentials](const providers::ResolvedEngine& engine) -> Result<std::string> {
    ManagedCredentials store(credentials);
    return providers::provider_api_key(engine, store);
  };
  services->log = [](std::string_view line) { append_app_log(line); };
  services->browser = tools::web::reader_browser(registry);
  // The vault's module manages it after the web tools are made, so it is found per call.
  auto vault = std::make_shared<tools::web::VaultAccess>();
  vault->require_unlocked = [registry]() -> Result<void> {
    auto* found = registry != nullptr ? registry->find<vault::Vault>() : nullptr;
    if (found == nullptr) return fail(std::string(vault::kVaultLocked));
    return found->unlock().require_unlocked();
  };
  vault->find_item = [registry](std::string_view id) -> Result<tools::web::VaultItem> {
    auto* found = registry != nullptr ? registry->find<vault::Vault>() : nullptr;
    if (found == nullptr) return fail(std::string(vault::kItemNotFound));
    auto item = found->file().find(id);
    if (!item) return std::move(item).error();
    return tools::web::VaultItem{item->id, item->kind, item->fields, vault::vault_item_site(*item).value_or("")};
  };
  vault->blocking = [runtime](std::function<void()> work) { return run_blocking_on(runtime, std::move(work)); };
  services->vault = std::move(vault);
  return services;
}

}  // namespace qv::web_tools
