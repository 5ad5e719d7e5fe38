// The general stage: web, desktop, bot-device, coding and secrets tools, with the gates that
// belong to the call.
#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/tools/computer_actions.h"
#include "app/tools/dispatch.h"

namespace qv::tools {
namespace {

std::string text_arg(const OrderedJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Task<ToolResult> run_route(const ToolExecutorRegistry& registry, std::string_view route, const ToolCallInput& call) {
  const ToolExecutor* executor = registry.find(route);
  if (executor == nullptr) co_return error_result(not_available_text(call.name));
  co_return co_await (*executor)(call);
}

// Allowed (none) or the denial reason; without a gate every ask is denied.
Task<std::optional<std::string>> ask(const ToolExecutorRegistry& registry, const ApprovalAsk& request) {
  if (!registry.approval_gate) co_return std::string(kApprovalUnavailable);
  co_return co_await registry.approval_gate(request);
}

Task<ToolResult> web_fetch(const ToolExecutorRegistry& registry, const ToolCallInput& call) {
  auto method = parse_request_method(call.arguments);
  if (!method) co_return error_result(method.error().message);
  const auto& tools = *call.context->tools;
  const bool secrets_offered = tool_kind_of(tools, "secrets") == kind::secrets;
  const bool credential = call.arguments.is_object() && call.arguments.contains("credential_id");
  constexpr std::string_view kNoVault = "Vault credentials are unavailable in this conversation.";
  if (credential && !secrets_offered) co_return error_result(kNoVault);
  const bool read = *method == "GET" || *method == "HEAD";
  std::optional<ApprovalAsk> approval;
  const std::string url = text_arg(call.arguments, "url");
  if (!read) {
    const std::string body =
        call.arguments.is_object() && call.arguments.contains("body") ? call.arguments["body"].dump() : std::string();
    approval = ApprovalAsk{"HTTP",
                           OrderedJson{{"command", fmt::format("{} {}\n{}", *method, url, body)},
                                       {"description", "API write"}},
                           &call};
  } else if (call.unseen_url) {
    approval = ApprovalAsk{"HTTP",
                           OrderedJson{{"command", fmt::format("{} {}", *method, url)},
                                       {"description", "Read a page the companion chose"}},
                           &call};
  }
  if (approval) {
    auto denied = co_await ask(registry, *approval);
    if (denied) {
      OrderedJson o = OrderedJson::object();
      o["error"] = *denied;
      o["sent"] = false;
      co_return ToolResult{o.dump(), std::nullopt};
    }
  }
  const std::string_view route = credential ? "web_fetch_authenticated" : "web_fetch";
  ToolResult result = co_await run_route(registry, route, call);
  result.picture.reset();
  co_return result;
}

// A device answer: its `png` member becomes the picture, the rest the text.
ToolResult picture_rule(const ToolResult& answer) {
  OrderedJson value = parse_ordered_json_or_discarded(answer.text);
  if (!value.is_object()) return answer;
  ToolResult out;
  if (auto png = value.find("png"); png != value.end()) {
    if (png->is_string()) {
      const std::string& text = png->get_ref<const std::string&>();
      std::string bytes(boost::beast::detail::base64::decoded_size(text.size()), '\0');
      auto [written, read] = boost::beast::detail::base64::decode(bytes.data(), text.data(), text.size());
      if (read == text.size() && !text.empty()) {
        bytes.resize(written);
        out.picture = std::move(bytes);
      }
    }
    value.erase("png");
  }
  out.text = value.dump();
  return out;
}

// The request a bot-device call asks approval with; none when the call needs none.
std::optional<ApprovalRequest> bot_device_request(const ToolCallInput& call) {
  // Every call here runs inside a companion's turn.
  if (call.name == "computer_vm") return bot_computer_approval_request(call.arguments, true);
  if (call.name == "computer_phone") return bot_phone_approval_request(call.arguments);
  if (call.name == "computer_browser") return bot_browser_approval_request(call.arguments);
  if (call.name == "computer_terminal")
    return ApprovalRequest{"computer_terminal", "Run a command on the bot's computer",
                           call.arguments.is_object() ? call.arguments.dump() : std::string(), {},
                           text_arg(call.arguments, "command"), approvals::kTargetCommand,
                           approvals::ActionClass::kRead};
  return std::nullopt;
}

Task<ToolResult> bot_device(const ToolExecutorRegistry& registry, const ToolCallInput& call) {
  const auto& bot = call.context->tools->bot_computer_id;
  if (!bot) co_return error_result("No computer was admitted for this bot.");
  if (auto request = bot_device_request(call)) {
    const ApprovalAsk ask_for{call.name, call.arguments, &call, std::move(*request)};
    auto denied = co_await ask(registry, ask_for);
    if (denied) co_return error_result(*denied);
  }
  ToolResult result;
  if (call.name == "computer_browser") {
    if (!call.arguments.is_object() || !call.arguments.contains("operation") || !call.arguments["operation"].is_string())
      result = error_result("Choose a browser operation.");
    else
      result = co_await run_route(registry, "computer_browser", call);
  } else if (call.name == "computer_phone") {
    ToolResult answer = co_await run_route(registry, "computer_phone", call);
    result = picture_rule(answer);
  } else {
    ToolCallInput request = call;
    if (call.name == "computer_terminal") {
      if (!request.arguments.is_object()) request.arguments = OrderedJson::object();
      request.arguments["action"] = "terminal";
    } else {
      const std::string action = text_arg(call.arguments, "action");
      if (action == "terminal" || action == "download" || action == "upload" || action == "secret_type")
        co_return error_result("This operation is not a desktop action.");
    }
    ToolResult answer = co_await run_route(registry, "computer_vm", request);
    result = picture_rule(answer);
  }
  if (registry.hide_secret_values) result.text = registry.hide_secret_values(*bot, std::move(result.text));
  co_return result;
}

Task<ToolResult> computer_use(const ToolExecutorRegistry& registry, const ToolCallInput& call) {
  const std::string action = text_arg(call.arguments, "action");
  const bool acts = computer_action_acts(action);
  auto blocked = [&]() -> std::optional<std::string> {
    if (!acts || registry.hook_approvals == nullptr) return std::nullopt;
    return pending_approval_block(action, *registry.hook_approvals);
  };
  if (auto held = blocked()) co_return ToolResult{*held, std::nullopt};
  // Every call here runs inside a companion's turn, so observations ask as well.
  const ApprovalAsk ask_for{"computer_use", call.arguments, &call, computer_use_approval_request(action, call.arguments)};
  auto denied = co_await ask(registry, ask_for);
  if (denied) co_return error_result(*denied);
  // A hook approval that appeared while this one waited still holds the input.
  if (auto held = blocked()) co_return ToolResult{*held, std::nullopt};
  co_return co_await run_route(registry, "computer_use", call);
}

}  // namespace

Task<ToolResult> run_general_tool(const ToolExecutorRegistry& registry, const ToolCallInput& call) {
  // One awaited call per branch, outside any switch or conditional expression: GCC 12
  // miscompiles coroutine suspensions there.
  const ToolKind k = call.kind;
  if (k == kind::web_fetch) co_return co_await web_fetch(registry, call);
  if (k == kind::bot_device) co_return co_await bot_device(registry, call);
  if (k == kind::computer_use) co_return co_await computer_use(registry, call);
  if (k == kind::reaction) co_return error_result("The reaction tool is unavailable in this context.");
  if (k == kind::secrets) {
    const bool list = call.arguments.is_object() && call.arguments.contains("action") &&
                      call.arguments["action"].is_string() && call.arguments["action"] == "list";
    if (!list) co_return error_result("Use secrets action=list for credential metadata.");
    co_return co_await run_route(registry, "secrets", call);
  }
  std::string_view route;
  if (k == kind::web_search) route = "web_search";
  else if (k == kind::coding) route = "coding";
  if (route.empty()) co_return error_result(not_available_text(call.name));
  co_return co_await run_route(registry, route, call);
}

}  // namespace qv::tools
