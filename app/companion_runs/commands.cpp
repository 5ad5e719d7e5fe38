#include "app/companion_runs/commands.h"

#include <chrono>

#include "app/async/blocking.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/run_guard.h"
#include "app/companions/companions.h"
#include "app/companions/draft.h"
#include "app/companions/mentions.h"
#include "app/companion_runs/exchange.h"
#include "app/companions/settings_view.h"
#include "app/connectors/app_catalogue.h"
#include "app/connectors/app_references.h"
#include "app/core/clock.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/settings.h"
#include "app/vault/secure_login.h"

namespace qv::companion_runs {

using companions::AppConnection;
using companions::CompanionsStore;
using companions::app_connection_status;
using companions::companion_settings;
using companions::draft_request_text;
using companions::kDraftSystemText;
using companions::load_companion;
using companions::read_companion_draft;

Result<void> ensure_not_paused(settings::Shared& shared) {
  if (shared.settings().paused_all) return fail(std::string(kPausedAll));
  return {};
}

Task<Result<OrderedJson>> companion_draft(chat::ChatApp& app, std::string template_id, std::string description) {
  if (auto paused = ensure_not_paused(*app.shared); !paused) co_return std::move(paused).error();
  auto user_text = draft_request_text(description);
  if (!user_text) co_return std::move(user_text).error();
  const settings::Settings settings = app.shared->settings();
  auto read = [&app, &template_id, &settings] {
    return load_companion(*app.companion_store, template_id, companion_settings(settings));
  };
  auto companion = co_await run_blocking_on(app.runtime, std::move(read));
  if (!companion) co_return std::move(companion).error();
  auto engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
      providers::commands::provider_settings(settings));
  if (!engine) co_return std::move(engine).error();
  auto reply = co_await providers::model_generate(*app.io, std::chrono::seconds(180), std::move(*engine),
                                                  std::string(kDraftSystemText), std::move(*user_text),
                                                  "companion draft", 4'096);
  if (!reply) co_return std::move(reply).error();
  co_return read_companion_draft(reply->reply_text);
}

Task<Result<OrderedJson>> chat_integration_mentions(std::string window, const CompanionsStore& store, settings::Shared& shared,
                                                    const settings::Credentials& credentials, std::string companion_id,
                                                    AsyncRuntime* runtime) {
  if (window != "island" && window != "workspace") co_return fail(std::string(kMentionsChatOnly));
  auto read = [&store, &companion_id, &credentials, view = companion_settings(shared.settings())]()
      -> Result<std::pair<companions::Companion, std::vector<companions::AppConnection>>> {
    ASSIGN_OR_RETURN(auto companion, load_companion(store, companion_id, view));
    ASSIGN_OR_RETURN(auto connections, connectors::app_connections_for(credentials, companion, now_unix_ms() / 1000));
    return std::make_pair(std::move(companion), std::move(connections));
  };
  auto loaded = co_await run_blocking_on(runtime, std::move(read));
  if (!loaded) co_return std::move(loaded).error();
  const auto& [companion, connections] = *loaded;
  OrderedJson items = OrderedJson::array();
  // The integration apps first, in catalogue order, then the other connections.
  for (const auto& entry : connectors::integration_app_catalog()) {
    if (!entry.is_object() || !entry["id"].is_string()) continue;
    if (const auto collection = entry.find("collection"); collection != entry.end() && !collection->is_null()) continue;
    const std::string app_id = entry["id"];
    const std::string app_name = entry["name"].is_string() ? entry["name"].get<std::string>() : app_id;
    for (const auto& c : connections) {
      if (c.integration_app_id != app_id || app_connection_status(c, companion) != "connected") continue;
      OrderedJson item = OrderedJson::object();
      item["id"] = c.id;
      item["name"] = app_name + " \u00b7 " + c.name;
      item["referenceName"] = c.name;
      const auto logo = entry.find("logo");
      item["logo"] = logo == entry.end() ? OrderedJson(nullptr) : *logo;
      item["status"] = "connected";
      items.push_back(std::move(item));
    }
  }
  for (const auto& c : connections) {
    if (!c.integration_app_id.empty() || app_connection_status(c, companion) != "connected") continue;
    OrderedJson item = OrderedJson::object();
    item["id"] = c.id;
    item["name"] = c.name;
    item["referenceName"] = c.name;
    item["status"] = "connected";
    items.push_back(std::move(item));
  }
  co_return items;
}

Result<OrderedJson> secure_login_current(const vault::SecureLoginPending& pending, std::string_view window) {
  RETURN_IF_ERROR(vault::require_secure_login_window(window));
  auto request = pending.current();
  if (!request) return OrderedJson(nullptr);
  return vault::secure_login_request_json(*request);
}

namespace {

chat::ChatApp& chat_app(const ipc::Caller& caller, chat::ChatCommandsState& commands, settings::Shared& shared,
                        chat::Chat& chat, chat::ChatAbort& abort,
                        providers::commands::ProvidersCommandsState& providers) {
  return commands.app(caller, shared, chat, abort, providers);
}

}  // namespace

void register_commands(ipc::CommandRegistry& r) {
  r.async("companion_converse", {"originId", "targetId", "prompt", "deep"},
          [](const ipc::Caller& caller, chat::ChatCommandsState& commands, settings::Shared& shared, chat::Chat& chat,
             chat::ChatAbort& abort, providers::commands::ProvidersCommandsState& providers, std::string origin_id,
             std::string target_id, std::string prompt, std::optional<bool> deep) -> Task<Result<OrderedJson>> {
            chat::ChatApp& app = chat_app(caller, commands, shared, chat, abort, providers);
            ExchangeRequest request;
            request.origin_id = std::move(origin_id);
            request.target_id = std::move(target_id);
            request.prompt = std::move(prompt);
            request.deep = deep.value_or(false);
            co_return co_await run_exchange(app, std::move(request));
          });
  r.async("companion_draft", {"templateId", "description"},
          [](const ipc::Caller& caller, chat::ChatCommandsState& commands, settings::Shared& shared, chat::Chat& chat,
             chat::ChatAbort& abort, providers::commands::ProvidersCommandsState& providers, std::string template_id,
             std::string description) -> Task<Result<OrderedJson>> {
            chat::ChatApp& app = chat_app(caller, commands, shared, chat, abort, providers);
            co_return co_await companion_draft(app, std::move(template_id), std::move(description));
          });
  r.async("chat_integration_mentions", {"companionId"},
          [](const ipc::Caller& caller, CompanionsStore& store, settings::Shared& shared,
             settings::Credentials& credentials, std::string companion_id) -> Task<Result<OrderedJson>> {
            co_return co_await chat_integration_mentions(std::string(caller.label()), store, shared, credentials,
                                                         std::move(companion_id), &caller.runtime());
          });
  r.sync("secure_login_current", {}, [](const ipc::Caller& caller, vault::SecureLoginPending& pending) {
    return secure_login_current(pending, caller.label());
  });
}

}  // namespace qv::companion_runs
