#include "app/providers/commands/commands.h"

#include "app/async/runtime.h"
#include "app/http/http.h"
#include "app/platform/credentials.h"
#include "app/providers/chat.h"
#include "app/providers/interface_language.h"
#include "app/providers/models.h"
#include "app/providers/responses/responses.h"
#include "app/settings/stored_keys.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/commands/usage_commands.h"

namespace qv::providers::commands {

namespace {

providers::LanguageLookup supported_languages() {
  return [](std::string_view code) -> std::optional<std::string> {
    if (!settings::is_supported_language(code)) return std::nullopt;
    return std::string(settings::language_name(code));
  };
}

constexpr std::string_view kNoTransport = "Model providers cannot be reached from this build.";

bool settings_or_workspace(std::string_view window) { return window == "settings" || window == "workspace"; }

// The request path of an API-key engine served through the Responses wire.
Task<Result<OrderedJson>> responses_step(std::shared_ptr<providers::ProviderTransport> transport,
                                         providers::ResolvedEngine engine, std::string key, OrderedJson body) {
  auto prepared = providers::accounts::prepare_account_request(body);
  if (!prepared) co_return std::move(prepared).error();
  co_return co_await providers::responses::send_responses_request(*transport, engine.label, std::move(key),
                                                                  std::move(*prepared), engine.base_url);
}

// The host identity the stored keys keep.
class StoredHostIdentity final : public providers::accounts::HostIdentity {
 public:
  explicit StoredHostIdentity(settings::StoredKeys& keys) : keys_(keys) {}
  Result<std::string> host_id() const override { return keys_.host_id(); }

 private:
  settings::StoredKeys& keys_;
};

// The request paths and model lists of the sign-in accounts.
class SignInRequests final : public providers::AccountRequests {
 public:
  explicit SignInRequests(std::shared_ptr<providers::accounts::Accounts> accounts) : accounts_(std::move(accounts)) {}
  Task<Result<OrderedJson>> request(std::string account_id, OrderedJson body) const override {
    return providers::accounts::send_account_provider_request(accounts_, std::move(account_id), std::move(body));
  }
  Task<std::optional<std::vector<providers::ModelEntry>>> models(std::string provider) const override {
    return providers::accounts::account_model_list(accounts_, std::move(provider));
  }

 private:
  std::shared_ptr<providers::accounts::Accounts> accounts_;
};

class ResponsesGateway final : public providers::GatewayRequests {
 public:
  explicit ResponsesGateway(std::shared_ptr<providers::ProviderTransport> transport) : transport_(std::move(transport)) {}
  Task<Result<OrderedJson>> request(const providers::ResolvedEngine& engine, std::string key,
                                    OrderedJson body) const override {
    return responses_step(transport_, engine, std::move(key), std::move(body));
  }

 private:
  std::shared_ptr<providers::ProviderTransport> transport_;
};

}  // namespace

providers::ProviderIo provider_io(const ProvidersCommandsState& state, ipc::EventSink& events, AsyncRuntime* runtime) {
  providers::ProviderIo io;
  io.state = state.state.get();
  io.transport = state.transport.get();
  io.credentials = state.credentials.get();
  io.events = &events;
  io.accounts = state.account_requests.get();
  io.gateway = state.gateway.get();
  io.runtime = runtime;
  return io;
}

const providers::AccountRequests* account_model_lists(const ProvidersCommandsState& state) {
  return state.account_requests.get();
}

Task<Result<OrderedJson>> chat_models(const ipc::Caller& caller, settings::Shared& shared, ProvidersCommandsState& state,
                               std::string id) {
  if (!state.transport) co_return fail(std::string(kNoTransport));
  providers::ModelListIo io;
  io.state = state.state.get();
  io.transport = state.transport.get();
  io.credentials = state.credentials.get();
  io.runtime = &caller.runtime();
  io.accounts = account_model_lists(state);
  const providers::ProviderSettings settings = providers::commands::provider_settings(shared.settings());
  std::vector<providers::ModelEntry> entries = co_await providers::fetch_provider_models(io, settings, std::move(id));
  co_return providers::model_entries_json(entries);
}

Task<Result<OrderedJson>> provider_key_test(const ipc::Caller& caller, settings::Shared& shared,
                                     ProvidersCommandsState& state, std::string id, std::string key) {
  if (!state.transport) co_return fail(std::string(kNoTransport));
  const providers::ProviderSettings settings = providers::commands::provider_settings(shared.settings());
  const std::string window(caller.label());
  auto tested = co_await providers::provider_key_test(*state.transport, settings, window, std::move(id), std::move(key));
  if (!tested) co_return std::move(tested).error();
  co_return providers::key_test_json(*tested);
}

Task<Result<OrderedJson>> oauth_login(const ipc::Caller& caller, ProvidersCommandsState& state, std::string provider) {
  if (!settings_or_workspace(caller.label())) co_return fail("Only Settings can start provider login.");
  if (!state.accounts) co_return fail(std::string(kNoTransport));
  auto started = co_await providers::accounts::start_sign_in(state.accounts, std::move(provider));
  if (!started) co_return std::move(started).error();
  OrderedJson out = OrderedJson::object();
  out["url"] = started->url;
  out["code"] = started->code ? OrderedJson(*started->code) : OrderedJson(nullptr);
  co_return out;
}

Result<OrderedJson> oauth_status(const ipc::Caller& caller, ProvidersCommandsState& state, std::string provider) {
  if (!settings_or_workspace(caller.label())) return fail("Only Settings can inspect provider login.");
  if (!state.accounts) return fail(std::string(kNoTransport));
  return providers::accounts::oauth_account_status(*state.accounts, provider);
}

Result<Json> interface_language_cache(const ipc::Caller& caller, std::string language) {
  return providers::interface_language_cache(caller.label(), language, supported_languages());
}

Task<Result<Json>> interface_language_prepare(const ipc::Caller& caller, settings::Shared& shared,
                                              ProvidersCommandsState& state, std::string language,
                                              std::vector<std::string> sources) {
  if (!state.transport) co_return fail(std::string(kNoTransport));
  const settings::Settings current = shared.settings();
  providers::InterfaceLanguageSettings languages_settings;
  languages_settings.app_language = current.app_language;
  languages_settings.chat_provider = current.chat_provider;
  languages_settings.providers = providers::commands::provider_settings(current);

  // Lives in this frame until the prepare below has finished with it.
  providers::ProviderIo io = provider_io(state, caller.events(), &caller.runtime());
  providers::SimpleGenerate generate = providers::simple_generate_through(io);
  std::string window(caller.label());
  auto prepared = co_await providers::interface_language_prepare(*state.state, std::move(window), std::move(language),
                                                                 std::move(sources), std::move(languages_settings),
                                                                 supported_languages(), std::move(generate));
  co_return prepared;
}

Result<void> manage_providers_commands_state(ipc::StateRegistry& registry, AsyncRuntime& runtime,
                                             std::shared_ptr<platform::CredentialStore> credentials,
                                             std::shared_ptr<providers::ProvidersState> kept) {
  auto state = std::make_shared<ProvidersCommandsState>();
  if (kept) state->state = std::move(kept);
  state->transport = providers::make_provider_transport(runtime);
  state->credentials = std::move(credentials);
  auto accounts = std::make_shared<providers::accounts::Accounts>();
  accounts->transport = state->transport;
  accounts->cursor_http = std::make_shared<http::HttpClient>(runtime.executor());
  accounts->credentials = settings::Credentials(state->credentials);
  if (auto* keys = registry.find<settings::StoredKeys>()) {
    if (auto r = registry.manage<providers::accounts::HostIdentity>(std::make_shared<StoredHostIdentity>(*keys)); !r)
      return r;
  }
  accounts->host = registry.find<providers::accounts::HostIdentity>();
  // Absent where no window opens one (tests, a start without a desktop): nothing opens.
  accounts->browser = registry.find<providers::accounts::BrowserOpener>();
  accounts->runtime = &runtime;
  state->accounts = accounts;
  state->account_requests = std::make_shared<SignInRequests>(accounts);
  state->gateway = std::make_shared<ResponsesGateway>(state->transport);
  return registry.manage(std::move(state));
}

void register_commands(ipc::CommandRegistry& r) {
  r.async<&chat_models>("chat_models", {"id"});
  r.async<&provider_key_test>("provider_key_test", {"id", "key"});
  r.async<&oauth_login>("oauth_login", {"provider"});
  r.sync<&oauth_status>("oauth_status", {"provider"});
  r.sync<&interface_language_cache>("interface_language_cache", {"language"});
  r.async<&interface_language_prepare>("interface_language_prepare", {"language", "sources"});
  register_usage_commands(r);
}

}  // namespace qv::providers::commands
