// The in-turn stage: the tools of the installed families, the computer claims of background
// tasks, the sign-in routing and the connectors; everything else goes on to the general stage.
#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/tools/dispatch.h"

namespace qv::tools {
namespace {

bool text_arg_is(const OrderedJson& arguments, std::string_view key, std::string_view value) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

void emit(const ToolCallInput& call, std::string_view event, const OrderedJson& payload) {
  if (call.context->events != nullptr) call.context->events->emit_all(event, payload);
}

// Refuses a bot-device call while another background task holds the computer.
std::optional<ToolResult> claim_check(const ToolExecutorRegistry& registry, const ToolCallInput& call) {
  const std::string key = call.context->tools->bot_computer_id.value_or(std::string());
  auto holder = registry.claims.claim(key, call.context->background_task_id);
  if (!holder) return std::nullopt;
  std::optional<std::string> title = registry.background_task_title ? registry.background_task_title(*holder) : std::nullopt;
  if (!title) return error_result("This computer is in use by a background task. Wait for it or redirect that task.");
  std::string suffix;
  if (registry.pending_sign_in)
    if (auto form = registry.pending_sign_in(); form && form->open && form->computer_key == key)
      suffix = fmt::format(
          " It is waiting for the user to answer the sign-in form for {}, which is open on the computer's screen.",
          form->site);
  return error_result(fmt::format(
      "This computer is in use by another background task, \"{}\", which is still running.{} Its result is posted on "
      "its own when it ends. Tell the user that in one line and do not retry now.",
      cut_chars(*title, 80), suffix));
}

Task<ToolResult> run_route(const ToolExecutorRegistry& registry, std::string_view route, const ToolCallInput& call) {
  const ToolExecutor* executor = registry.find(route);
  if (executor == nullptr) co_return error_result(not_available_text(call.name));
  co_return co_await (*executor)(call);
}

Task<ToolResult> run_connector(const ToolExecutorRegistry& registry, const ToolCallInput& call) {
  if (!registry.connector) co_return error_result(not_available_text(call.name));
  Result<ConnectorAnswer> answer = co_await registry.connector(call);
  if (!answer) co_return error_result(answer.error().message);
  if (answer->card) {
    OrderedJson card = std::move(*answer->card);
    card["id"] = cut_chars(call.call_id, 200);
    auto stored = registry.attach_mcp_app_card ? registry.attach_mcp_app_card(call, std::move(card))
                                               : Result<void>(Error("MCP App cards cannot be kept in this version."));
    if (stored) {
      emit(call, "chat-history-changed", OrderedJson{{"companionId", call.context->companion_id}});
    } else if (registry.log) {
      registry.log(fmt::format("MCP App card: {}", stored.error().message));
    }
  }
  co_return std::move(answer->result);
}

}  // namespace

Task<ToolResult> run_turn_tool(const ToolExecutorRegistry& registry, const ToolCallInput& call) {
  // One awaited call per branch, outside any switch: GCC 12 miscompiles coroutine
  // suspensions inside one.
  // A tool of an installed family runs by its family.
  const ToolEntry* entry = call.context->tools ? find_tool(*call.context->tools, call.name) : nullptr;
  const extension::ToolFamily* family = entry != nullptr ? entry->family : nullptr;
  if (family != nullptr) co_return co_await family->execute(call);
  const ToolKind k = call.kind;
  if (k == kind::bot_device) {
    if (auto refused = claim_check(registry, call)) co_return std::move(*refused);
    const bool sign_in = (call.name == "computer_vm" && text_arg_is(call.arguments, "action", "sign_in")) ||
                         (call.name == "computer_browser" && text_arg_is(call.arguments, "operation", "sign_in"));
    if (!sign_in) co_return co_await run_general_tool(registry, call);
    if (!call.context->tools->bot_computer_id) co_return error_result("No computer was admitted for this bot.");
    co_return co_await run_route(registry, "sign_in", call);
  }
  if (k == kind::connector) co_return co_await run_connector(registry, call);
  co_return co_await run_general_tool(registry, call);
}

}  // namespace qv::tools
