#include "app/computers/browser_tool.h"

#include <optional>
#include <string>

#include "app/approvals/request.h"
#include "app/bots/browser_bots.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/decision/engine.h"
#include "app/decision/features.h"

namespace qv::computers {

namespace {

// Asks the person whether the bot's browser may open the refused address.
Task<std::optional<std::string>> ask_private_address(const tools::ApprovalAsker& approvals,
                                                     const tools::ToolCallInput& call, std::string origin) {
  const bots::PrivateAddressApproval card = bots::private_address_approval(origin);
  approvals::ApprovalRequest request;
  request.tool = card.tool;
  request.title = card.summary;
  request.detail = card.detail;
  request.marks = {1};
  request.target = origin;
  request.target_kind = approvals::kTargetAddress;
  request.action_class = approvals::ActionClass::kSecurity;
  const tools::ApprovalAsk ask{card.tool, card.arguments, &call, std::move(request), true, std::nullopt};
  co_return co_await approvals.ask(ask);
}

Task<tools::ToolResult> run_bot_browser(bots::BrowserBots& bots, const tools::ApprovalAsker& approvals,
                                        ControlTest person_has_control, StepDecider decider,
                                        const tools::ToolCallInput& call) {
  const std::optional<std::string> bot =
      call.context != nullptr && call.context->tools ? call.context->tools->bot_computer_id : std::nullopt;
  if (!bot) co_return tools::error_result("No computer was admitted for this bot.");
  const std::string companion = *bot;
  const std::string operation =
      string_member_or_empty(call.arguments, "operation");
  if (operation == "decide") {
    bots::DecideBrowserStep decide = decider ? decider() : bots::DecideBrowserStep();
    auto decided = co_await bots::run_browser_tool(bots, companion, call.arguments, person_has_control(companion),
                                                   std::move(decide));
    if (!decided) co_return tools::error_result(decided.error().message);
    co_return tools::ToolResult{dump_json(*decided), std::nullopt};
  }
  OrderedJson request = bots::browser_request_args(call.arguments, operation);
  auto answer = co_await bots::browser_tool_call(bots, companion, request, person_has_control(companion));
  if (!answer) {
    if (auto origin = bots::check_browser_address(answer.error().message)) {
      auto denied = co_await ask_private_address(approvals, call, *origin);
      if (denied) co_return tools::error_result(*denied);
      request["allowPrivate"] = OrderedJson::array({*origin});
      answer = co_await bots::browser_tool_call(bots, companion, request, person_has_control(companion));
    }
  }
  if (!answer) co_return tools::error_result(answer.error().message);
  tools::ToolResult raw{dump_json(*answer), std::nullopt};
  if (operation == "view") co_return tools::picture_rule(raw);
  co_return raw;
}

}  // namespace

bots::DecideBrowserStep browser_step_decider(const decision::DecisionEngine* engine) {
  if (engine == nullptr || engine->routes == nullptr) return {};
  if (!decision::engine_route_for(*engine, engine->routes->routes(), "browser")) return {};
  return [engine](bots::BrowserChoiceInput in) -> Task<Result<std::string>> {
    decision::BrowserStepInput step{std::move(in.goal),       std::move(in.scope),      std::move(in.page),
                                    std::move(in.page_text),  std::move(in.candidates), std::move(in.page_choices)};
    auto chosen = co_await decision::decide_browser_step(*engine, std::move(step));
    if (!chosen) co_return std::move(chosen).error();
    co_return std::move(chosen->id);
  };
}

void add_bot_browser_tool(tools::ToolsState& state, bots::BrowserBots& bots, ControlTest person_has_control,
                          StepDecider decider) {
  auto added = state.executors.add(
      "computer_browser", [bots = &bots, approvals = &state.approvals, person_has_control, decider](
                              const tools::ToolCallInput& call) {
        return run_bot_browser(*bots, *approvals, person_has_control, decider, call);
      });
  if (!added) append_app_log("ui  bot browser: the route was already taken");
}

}  // namespace qv::computers
