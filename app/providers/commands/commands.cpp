#include "app/providers/commands/commands.h"

#include "app/platform/credentials.h"
#include "app/providers/chat.h"
#include "app/providers/interface_language.h"
#include "app/providers/models.h"
#include "app/providers/commands/settings_view.h"

namespace qv::providers::commands {

namespace {

providers::LanguageLookup supported_languages() {
  return [](std::string_view code) -> std::optional<std::string> {
    if (!settings::is_supported_language(code)) return std::nullopt;
    return std::string(settings::language_name(code));
  };
}

constexpr std::string_view kNoTransport = "Model providers cannot be reached from this build.";

}  // namespace

Task<Result<Json>> chat_models(const ipc::Caller& caller, settings::Shared& shared, ProvidersCommandsState& state,
                               std::string id) {
  if (!state.transport) co_return fail(std::string(kNoTransport));
  providers::ModelListIo io;
  io.state = state.state.get();
  io.transport = state.transport.get();
  io.credentials = state.credentials.get();
  io.runtime = &caller.runtime();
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
  providers::ProviderIo io;
  io.state = state.state.get();
  io.transport = state.transport.get();
  io.credentials = state.credentials.get();
  io.events = &caller.events();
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
  return registry.manage(std::move(state));
}

void register_commands(ipc::CommandRegistry& r) {
  r.async<&chat_models>("chat_models", {"id"});
  r.async<&provider_key_test>("provider_key_test", {"id", "key"});
  r.sync<&interface_language_cache>("interface_language_cache", {"language"});
  r.async<&interface_language_prepare>("interface_language_prepare", {"language", "sources"});
}

}  // namespace qv::providers::commands
