/*
 * Wraps the two companion tools as families, each made of an offer function that adds the tool to
 * a turn's list and a run function that answers a call. Both run functions ask the host for the
 * chat services at call time and return an error result when there are none.
 */
#include "app/companion_runs/tool_families.h"

#include "app/async/blocking.h"
#include "app/chat/answer.h"
#include "app/companion_runs/subagent_tool.h"
#include "app/tools/definitions.h"
#include "app/tools/family.h"

namespace qv::companion_runs {
namespace {

ipc::EventSink* events_of(const tools::ToolCallInput& call) {
  return call.context != nullptr ? call.context->events : nullptr;
}

// Without a host the claim is empty, which counts no run against the limit.
ClaimRun claim_of(const CompanionToolServices& services, chat::ChatApp& app) {
  return services.host ? services.host->claim(app) : ClaimRun{};
}

}  // namespace

std::unique_ptr<extension::ToolFamily> subagent_tool_family(CompanionToolServices services,
                                                            const tools::ApprovalAsker& approvals) {
  auto offer = [](tools::ToolList& list, const extension::TurnOffer&, const extension::ToolFamily* family) {
    list.add(tools::subagent_tool_definition(), tools::subagent_tool_traits(), family);
  };
  // The captures live in the closure, not in the coroutine frame, so the closure must stay alive
  // until a started task has ended.
  auto run = [services = std::move(services), approvals = &approvals](const tools::ToolCallInput& call)
      -> Task<tools::ToolResult> {
    // Looked up for each call, so a family built before the services are ready begins to work once
    // the host returns them.
    chat::ChatApp* app = services.host ? services.host->app(events_of(call)) : nullptr;
    if (app == nullptr) co_return tools::error_result("Subagents cannot start right now.");
    // `call` is copied into the by-value parameter, so the child's run doesn't depend on the
    // caller's reference.
    std::string text = co_await subagent_tool(*app, *approvals, call, claim_of(services, *app));
    co_return tools::ToolResult{std::move(text), std::nullopt};
  };
  return tools::tool_family("subagent", extension::OfferPlace::delegation, std::move(offer), std::move(run));
}

std::unique_ptr<extension::ToolFamily> message_companion_tool_family(const companions::CompanionsStore& store,
                                                                     CompanionToolServices services,
                                                                     const settings::Shared* shared) {
  // The store is kept as a pointer and read at each offer, so it has to outlive the family.
  auto offer = [store = &store, shared](tools::ToolList& list, const extension::TurnOffer& turn,
                                        const extension::ToolFamily* family) {
    // Leaves the list untouched, so in other turns the model doesn't see the tool.
    if (!turn.own_conversation()) return;
    message_companion_definition(*store, list, turn.companion_id, family, shared);
  };
  auto run = [services = std::move(services)](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    chat::ChatApp* app = services.host ? services.host->app(events_of(call)) : nullptr;
    if (app == nullptr) co_return tools::error_result("Companions cannot write to each other right now.");
    const std::string sender = call.context->companion_id;
    // Sending reads and writes companions.db, the chat store and the task store.
    auto send = [app, &sender, &call] { return message_companion_tool(*app, sender, call.run_id, Json(call.arguments)); };
    std::string sent = co_await run_blocking_on(app->runtime, std::move(send));
    co_return tools::ToolResult{std::move(sent), std::nullopt};
  };
  return tools::tool_family("message_companion", extension::OfferPlace::companions, std::move(offer), std::move(run));
}

}  // namespace qv::companion_runs
