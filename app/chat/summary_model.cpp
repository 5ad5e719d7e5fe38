/*
 * Connects the meetings' summary interface to the provider chosen for chat. A model object holds
 * only a reference to the state registry; resolving it turns the given settings into an engine and
 * hands back a callable that sends one system and user text pair and yields the reply text. Errors
 * surface at two moments: from resolving, before any request, or from awaiting the call.
 */
#include "app/chat/summary_model.h"

#include <chrono>
#include <functional>
#include <string>

#include "app/async/runtime.h"
#include "app/ipc/state.h"
#include "app/meetings/summary_model.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"

namespace qv::chat {

namespace {

class ProviderSummaryModel : public meetings::SummaryModel {
 public:
  explicit ProviderSummaryModel(ipc::StateRegistry& state) : state_(state) {}
  Result<Ask> resolve(const settings::Settings& settings, ipc::EventSink& events, AsyncRuntime& runtime) override {
    auto* providers = state_.find<providers::commands::ProvidersCommandsState>();
    if (providers == nullptr || !providers->transport) return fail("The model providers are not available yet.");
    auto engine = providers::resolve_custom_provider(settings.chat_provider, providers::commands::provider_settings(settings));
    if (!engine) return std::move(engine).error();
    // The coroutine reads io and engine from the callable's closure, not from its own frame, so
    // the callable must outlive each task it starts.
    auto io = std::make_shared<providers::ProviderIo>(providers::commands::provider_io(*providers, events, &runtime));
    return Ask([io, engine = *engine](std::string system, std::string user) -> Task<Result<std::string>> {
      auto reply = co_await providers::model_generate(*io, std::chrono::seconds(180), engine, std::move(system),
                                                      std::move(user), "summary", 4096);
      if (!reply) co_return std::move(reply).error();
      co_return std::move(reply->reply_text);
    });
  }

 private:
  // Held by reference: the registry must outlive the model.
  ipc::StateRegistry& state_;
};

}  // namespace

std::shared_ptr<meetings::SummaryModel> provider_summary_model(ipc::StateRegistry& state) {
  return std::make_shared<ProviderSummaryModel>(state);
}

}  // namespace qv::chat
