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
#include "app/vault/items.h"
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

// The engines' keys from the managed credentials.
class CredentialKeys final : public tools::web::EngineKeys {
 public:
  explicit CredentialKeys(settings::Credentials credentials) : credentials_(std::move(credentials)) {}
  Result<std::string> api_key(const providers::ResolvedEngine& engine) const override {
    ManagedCredentials store(credentials_);
    return providers::provider_api_key(engine, store);
  }

 private:
  settings::Credentials credentials_;
};

// The sign-ins of the providers' accounts, found per search.
class SignedInAccounts final : public tools::web::AccountTokens {
 public:
  explicit SignedInAccounts(const ipc::StateRegistry* registry) : registry_(registry) {}
  Task<Result<tools::web::AccountToken>> token(std::string provider) const override {
    return signed_in_token(registry_, std::move(provider));
  }

 private:
  const ipc::StateRegistry* registry_;
};

// The vault's module manages it after the web tools are made, so it is found per call.
class ManagedVault final : public tools::web::VaultAccess {
 public:
  explicit ManagedVault(const ipc::StateRegistry* registry) : registry_(registry) {}
  Result<void> require_unlocked() const override {
    auto* found = registry_ != nullptr ? registry_->find<vault::Vault>() : nullptr;
    if (found == nullptr) return fail(std::string(vault::kVaultLocked));
    return found->unlock().require_unlocked();
  }
  Result<tools::web::VaultItem> find_item(std::string_view id) const override {
    auto* found = registry_ != nullptr ? registry_->find<vault::Vault>() : nullptr;
    if (found == nullptr) return fail(std::string(vault::kItemNotFound));
    auto item = found->file().find(id);
    if (!item) return std::move(item).error();
    tools::web::VaultItem found_item{item->id, item->kind, item->fields, vault::vault_item_site(*item), {}};
    for (const auto& [name, value] : item->fields)
      if (vault::is_vault_secret_field(item->kind, name)) found_item.secret_fields.insert(name);
    return found_item;
  }

 private:
  const ipc::StateRegistry* registry_;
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
  services->keys = std::make_shared<CredentialKeys>(std::move(credentials));
  services->accounts = std::make_shared<SignedInAccounts>(registry);
  services->browser = tools::web::reader_browser(registry);
  services->vault = std::make_shared<ManagedVault>(registry);
  services->runtime = runtime;
  return services;
}

}  // namespace qv::web_tools
