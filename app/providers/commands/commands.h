#pragma once
// The providers area's front-end commands: `chat_models`, `provider_key_test`,
// `interface_language_cache` and `interface_language_prepare`. They read the live settings
// from the settings area's `Shared` and reach the providers through `ProvidersCommandsState`.
//
// Thread safety: the state is configured before the first call and read-only afterwards.

#include <memory>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/chat.h"
#include "app/providers/models.h"
#include "app/providers/providers.h"
#include "app/providers/state.h"
#include "app/providers/transport.h"
#include "app/settings/settings.h"
#include "app/ipc/commands.h"

namespace qv::platform {
class CredentialStore;
}

namespace qv::providers::commands {

// Managed state: what the area remembers while the program runs, the outbound transport,
// the credential store the requests use, and the sign-in accounts with their request paths.
struct ProvidersCommandsState {
  std::shared_ptr<providers::ProvidersState> state = std::make_shared<providers::ProvidersState>();
  std::shared_ptr<providers::ProviderTransport> transport;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<providers::accounts::Accounts> accounts;
  // The request paths of sign-in accounts and of the Responses gateway, for `ProviderIo`.
  std::shared_ptr<const providers::AccountRequests> account_requests;
  std::shared_ptr<const providers::GatewayRequests> gateway;
};

void register_commands(ipc::CommandRegistry& registry);

// A `ProviderIo` over the state's providers, transport, credentials and request paths, its
// events going to `events` and its blocking work to `runtime`'s pool; all three outlive it.
providers::ProviderIo provider_io(const ProvidersCommandsState& state, ipc::EventSink& events, AsyncRuntime* runtime);

// The live model lists of the state's sign-ins, for a `ModelListIo`; null when it has none.
const providers::AccountRequests* account_model_lists(const ProvidersCommandsState& state);

// The program's state: its `ProvidersState` (a fresh one when none is given), libcurl on
// `runtime`, and the credential store the settings use.
Result<void> manage_providers_commands_state(ipc::StateRegistry& registry, AsyncRuntime& runtime,
                                             std::shared_ptr<platform::CredentialStore> credentials,
                                             std::shared_ptr<providers::ProvidersState> kept = nullptr);


// The handlers, as registered.
Task<Result<OrderedJson>> chat_models(const ipc::Caller& caller, settings::Shared& shared, ProvidersCommandsState& state,
                               std::string id);
Task<Result<OrderedJson>> provider_key_test(const ipc::Caller& caller, settings::Shared& shared,
                                     ProvidersCommandsState& state, std::string id, std::string key);
Task<Result<OrderedJson>> oauth_login(const ipc::Caller& caller, ProvidersCommandsState& state, std::string provider);
Result<OrderedJson> oauth_status(const ipc::Caller& caller, ProvidersCommandsState& state, std::string provider);
Result<Json> interface_language_cache(const ipc::Caller& caller, std::string language);
Task<Result<Json>> interface_language_prepare(const ipc::Caller& caller, settings::Shared& shared,
                                              ProvidersCommandsState& state, std::string language,
                                              std::vector<std::string> sources);

}  // namespace qv::providers::commands
