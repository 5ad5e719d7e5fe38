// The common core's families: the web, desktop, bot-device, coding, secrets and connector
// tools, with the gates that belong to their calls.
#include "app/tools/core_families.h"

#include <fmt/format.h>

#include "app/core/base64.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/tools/computer_actions.h"
#include "app/tools/dispatch.h"

namespace qv::tools {
namespace {

// One awaited call per branch below, outside any switch or conditional expression: GCC 12
// miscompiles coroutine suspensions there.

bool text_arg_is(const OrderedJson& arguments, std::string_view key, std::string_view value) {
  // Compares exactly, with no trimming or case folding. Arguments that are not an object match
  // nothing.
  if (!arguments.is_object()) return false;
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A coroutine that keeps its parameters as references and a view, so they must live until it
// finishes. Callers here await it in the same expression; storing the task for later could leave
// them dangling.
Task<ToolResult> run_route(const ToolExecutorRegistry& registry, std::string_view route, const ToolCallInput& call) {
  const ToolExecutor* executor = registry.find(route);
  if (executor == nullptr) co_return error_result(not_available_text(call.name));
  co_return co_await (*executor)(call);
}

// A family the common core lists itself, running its calls through the registry.
class CoreFamily : public extension::ToolFamily {
 public:
  CoreFamily(std::string_view name, const ToolExecutorRegistry& registry, const CoreServices& services)
      : name_(name), registry_(registry), services_(services) {}
  std::string_view name() const override { return name_; }
  void offer(ToolList&, const extension::TurnOffer&) const override {}

 protected:
  // Allowed (none) or the denial reason; without an asker every ask is denied.
  Task<std::optional<std::string>> ask(const ApprovalAsk& request) const {
    if (services_.approvals == nullptr) co_return std::string(kApprovalUnavailable);
    co_return co_await services_.approvals->ask(request);
  }

  // A view, not a copy: the names passed in are string literals, which last as long as the
  // program. A name built at run time would need its own storage.
  std::string_view name_;
  const ToolExecutorRegistry& registry_;
  // A reference to the services object that CoreFamilies owns, so a task title source set through
  // task_titles() after construction is seen here too.
  const CoreServices& services_;
};

// Only web_fetch passes the gates in fetch(); every other name routed to this family runs as a
// search.
class WebFamily final : public CoreFamily {
 public:
  WebFamily(const ToolExecutorRegistry& registry, const CoreServices& services, const extension::ToolFamily* secrets)
      : CoreFamily("web", registry, services), secrets_(secrets) {}

  Task<ToolResult> execute(const ToolCallInput& call) const override {
    if (call.name == "web_fetch") co_return co_await fetch(call);
    co_return co_await run_route(registry_, "web_search", call);
  }

 private:
  // Checks that can refuse outright come before the approval, so the person is not asked about a
  // request that could not be sent. The call's context and tool list must be set, since they are
  // dereferenced unchecked.
  Task<ToolResult> fetch(const ToolCallInput& call) const {
    auto method = parse_request_method(call.arguments);
    if (!method) co_return error_result(method.error().message);
    const ToolEntry* vault = find_tool(*call.context->tools, "secrets");
    // Compares the family's address, not just the tool's name: a tool called "secrets" that
    // belongs to another family does not count as the vault.
    const bool secrets_offered = vault != nullptr && vault->family == secrets_;
    // Presence alone decides. A credential_id that is null or empty still needs the vault and
    // still selects the authenticated route.
    const bool credential = call.arguments.is_object() && call.arguments.contains("credential_id");
    constexpr std::string_view kNoVault = "Vault credentials are unavailable in this conversation.";
    if (credential && !secrets_offered) co_return error_result(kNoVault);
    // Any method other than these two counts as a write and asks, including ones that change
    // nothing on the server.
    const bool read = *method == "GET" || *method == "HEAD";
    std::optional<ApprovalAsk> approval;
    const std::string url = string_member_or_empty(call.arguments, "url");
    if (!read) {
      // Indexing a const JSON object with an absent key is undefined, so contains() has to come
      // first. dump() shows the body as JSON, which puts quotes around a plain text body.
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
      auto denied = co_await ask(*approval);
      if (denied) {
        // Built by hand rather than with error_result() so that the answer also says `sent` is
        // false: the model can tell a refused request from one that went out and failed.
        OrderedJson o = OrderedJson::object();
        o["error"] = *denied;
        o["sent"] = false;
        co_return ToolResult{o.dump(), std::nullopt};
      }
    }
    const std::string_view route = credential ? "web_fetch_authenticated" : "web_fetch";
    ToolResult result = co_await run_route(registry_, route, call);
    // Whatever the route returned, a fetch hands back text alone.
    result.picture.reset();
    co_return result;
  }

  const extension::ToolFamily* secrets_;
};

// The order is hold check, approval, second hold check, outside-content mark, then the route.
// Moving the route earlier would let input reach the desktop before one of the gates has answered.
class ComputerUseFamily final : public CoreFamily {
 public:
  ComputerUseFamily(const ToolExecutorRegistry& registry, const CoreServices& services)
      : CoreFamily("computer_use", registry, services) {}

  Task<ToolResult> execute(const ToolCallInput& call) const override {
    const std::string action = string_member_or_empty(call.arguments, "action");
    const bool acts = computer_action_acts(action);
    // Reads the pending approvals anew at each call, which is what makes the second check
    // meaningful. Observing actions, and a setup without hook approvals, are never held.
    auto blocked = [&]() -> std::optional<std::string> {
      if (!acts || services_.hook_approvals == nullptr) return std::nullopt;
      return pending_approval_block(action, *services_.hook_approvals);
    };
    if (auto held = blocked()) co_return ToolResult{*held, std::nullopt};
    // Every call here runs inside a companion's turn, so observations ask as well.
    const ApprovalAsk ask_for{"computer_use", call.arguments, &call, computer_use_approval_request(action, call.arguments)};
    auto denied = co_await ask(ask_for);
    if (denied) co_return error_result(*denied);
    // A hook approval that appeared while this one waited still holds the input.
    if (auto held = blocked()) co_return ToolResult{*held, std::nullopt};
    // What the screen shows is outside content, whatever the action; the list of apps is not.
    if (action != "list_apps" && services_.outside_marks && !call.run_id.empty())
      services_.outside_marks->mark(call.run_id);
    // The mark is set by now, before the result is known, so a route that fails still leaves the
    // run marked.
    co_return co_await run_route(registry_, "computer_use", call);
  }
};

// The request a bot-device call asks approval with; none when the call needs none.
std::optional<ApprovalRequest> bot_device_request(const ToolCallInput& call) {
  // Every call here runs inside a companion's turn.
  if (call.name == "computer_vm") return bot_computer_approval_request(call.arguments, true);
  if (call.name == "computer_phone") return bot_phone_approval_request(call.arguments);
  if (call.name == "computer_browser") return bot_browser_approval_request(call.arguments);
  if (call.name == "computer_terminal") return bot_terminal_approval_request(call.arguments);
  // A name with no branch here asks nothing; device() then sends it to the computer's route.
  return std::nullopt;
}

// The bot's computer, phone and browser: the computer claims of background tasks and the
// sign-in form first, then the approvals and the device routes.
class BotDeviceFamily final : public CoreFamily {
 public:
  BotDeviceFamily(const ToolExecutorRegistry& registry, const CoreServices& services, ComputerClaims& claims)
      : CoreFamily("bot_devices", registry, services), claims_(claims) {}

  Task<ToolResult> execute(const ToolCallInput& call) const override {
    // Runs ahead of the sign-in branch too, so a sign-in form cannot be opened on a computer
    // another task holds.
    if (auto refused = co_await claim_check(call)) co_return std::move(*refused);
    const bool sign_in = (call.name == "computer_vm" && text_arg_is(call.arguments, "action", "sign_in")) ||
                         (call.name == "computer_browser" && text_arg_is(call.arguments, "operation", "sign_in"));
    // A sign-in goes straight to its own route and so skips the approval, the picture rule and the
    // hiding of secrets in device().
    if (!sign_in) co_return co_await device(call);
    if (!call.context->tools->bot_computer_id) co_return error_result("No computer was admitted for this bot.");
    co_return co_await run_route(registry_, "sign_in", call);
  }

 private:
  // Refuses a call while another background task holds the computer.
  Task<std::optional<ToolResult>> claim_check(const ToolCallInput& call) const {
    const std::string key = call.context->tools->bot_computer_id.value_or(std::string());
    // Claiming and checking are one call: an empty result means that this caller may go on,
    // otherwise it holds the id of the task in the way.
    auto holder = claims_.claim(key, call.context->background_task_id);
    if (!holder) co_return std::nullopt;
    std::optional<std::string> title;
    if (services_.task_titles != nullptr) title = co_await services_.task_titles->title(*holder);
    // Without a title source, or when the task has no title, the refusal stays general.
    if (!title)
      co_return error_result("This computer is in use by a background task. Wait for it or redirect that task.");
    std::string suffix;
    // The form is mentioned only when it is open on this same computer; one waiting on another
    // computer would mislead the model about the cause. The suffix begins with a space because it
    // is joined straight after a full stop, and left empty it changes nothing.
    if (services_.sign_ins)
      if (auto form = services_.sign_ins->pending(); form && form->open && form->computer_key == key)
        suffix = fmt::format(
            " It is waiting for the user to answer the sign-in form for {}, which is open on the computer's screen.",
            form->site);
    co_return error_result(fmt::format(
        "This computer is in use by another background task, \"{}\", which is still running.{} Its result is posted on "
        "its own when it ends. Tell the user that in one line and do not retry now.",
        cut_chars(*title, 80), suffix));
  }

  // Approval comes first, then the route, then the picture rule for computer and phone answers,
  // and last the hiding of secrets. Early refusals return before any route has run.
  Task<ToolResult> device(const ToolCallInput& call) const {
    const auto& bot = call.context->tools->bot_computer_id;
    if (!bot) co_return error_result("No computer was admitted for this bot.");
    if (auto request = bot_device_request(call)) {
      // The call's original arguments go with the request; the "terminal" action added further
      // down is not part of what is asked.
      const ApprovalAsk ask_for{call.name, call.arguments, &call, std::move(*request)};
      auto denied = co_await ask(ask_for);
      if (denied) co_return error_result(*denied);
    }
    ToolResult result;
    if (call.name == "computer_browser") {
      // The type test comes before the route, so a missing or non-text operation gets a plain
      // hint. The approval step builds no request for such a call, so nobody was asked in vain.
      if (!call.arguments.is_object() || !call.arguments.contains("operation") ||
          !call.arguments["operation"].is_string())
        result = error_result("Choose a browser operation.");
      else
        result = co_await run_route(registry_, "computer_browser", call);
    } else if (call.name == "computer_phone") {
      ToolResult answer = co_await run_route(registry_, "computer_phone", call);
      // Lifts a "png" member out of the answer's text, so that the model gets a picture and not a
      // long run of base64.
      result = picture_rule(answer);
    } else {
      // The computer's route refuses what is no desktop action, once the computer is awake.
      ToolCallInput request = call;
      // A terminal call shares the computer's route and is told apart by its action. The copy is
      // needed because the call is const.
      if (call.name == "computer_terminal") {
        // Indexing by key throws on a list or a text, so anything but an object is replaced by an
        // empty one. An action the model sent along is overwritten.
        if (!request.arguments.is_object()) request.arguments = OrderedJson::object();
        request.arguments["action"] = "terminal";
      }
      ToolResult answer = co_await run_route(registry_, "computer_vm", request);
      result = picture_rule(answer);
    }
    // Done last, so it covers what every route answered, error texts included.
    if (services_.sign_ins) result.text = services_.sign_ins->hide_secret_values(*bot, std::move(result.text));
    co_return result;
  }

  ComputerClaims& claims_;
};

// A family whose every call goes to one route.
class RouteFamily final : public CoreFamily {
 public:
  RouteFamily(std::string_view name, std::string_view route, const ToolExecutorRegistry& registry,
              const CoreServices& services)
      : CoreFamily(name, registry, services), route_(route) {}
  Task<ToolResult> execute(const ToolCallInput& call) const override {
    co_return co_await run_route(registry_, route_, call);
  }

 private:
  // Must refer to text that outlives the family; the one in use is a literal.
  std::string_view route_;
};

class SecretsFamily final : public CoreFamily {
 public:
  SecretsFamily(const ToolExecutorRegistry& registry, const CoreServices& services)
      : CoreFamily("secrets", registry, services) {}
  Task<ToolResult> execute(const ToolCallInput& call) const override {
    // Types are tested before comparing, so a missing, non-text or different action is refused
    // here and never reaches the route.
    const bool list = call.arguments.is_object() && call.arguments.contains("action") &&
                      call.arguments["action"].is_string() && call.arguments["action"] == "list";
    if (!list) co_return error_result("Use secrets action=list for credential metadata.");
    co_return co_await run_route(registry_, "secrets", call);
  }
};

// Without an event sink the event is dropped silently.
void emit(const ToolCallInput& call, std::string_view event, const OrderedJson& payload) {
  if (call.context->events != nullptr) call.context->events->emit_all(event, payload);
}

// A connector's answer, with an MCP App's card kept beside the reply.
class ConnectorFamily final : public CoreFamily {
 public:
  ConnectorFamily(const ToolExecutorRegistry& registry, const CoreServices& services)
      : CoreFamily("connectors", registry, services) {}
  Task<ToolResult> execute(const ToolCallInput& call) const override {
    const extension::ConnectorTurn* turn = call.context != nullptr ? call.context->connectors.get() : nullptr;
    if (turn == nullptr) co_return error_result(not_available_text(call.name));
    // A failed call returns at once, so a card is handled only beside a successful answer.
    Result<ConnectorAnswer> answer = co_await turn->call(call);
    if (!answer) co_return error_result(answer.error().message);
    if (answer->card) {
      OrderedJson card = std::move(*answer->card);
      // The card takes the id of the call that made it, cut to 200 characters, replacing any id
      // the connector put there.
      card["id"] = cut_chars(call.call_id, 200);
      // Starts as a failure, so a missing card store takes the same path as a store that refuses:
      // a log line, with the connector's answer still returned.
      Result<void> stored = Error("MCP App cards cannot be kept in this version.");
      if (services_.mcp_app_cards) stored = co_await services_.mcp_app_cards->attach(call, std::move(card));
      if (stored) {
        // Sent after the card is stored, so a listener that reloads the history on this event can
        // find it.
        emit(call, "chat-history-changed", OrderedJson{{"companionId", call.context->companion_id}});
      } else {
        // The log pointer is used without a check. It defaults to the application log and must not
        // be set to null.
        services_.log->line(fmt::format("MCP App card: {}", stored.error().message));
      }
    }
    co_return std::move(answer->result);
  }
};

}  // namespace

// {"width":800,"png":"..."} becomes the decoded bytes as picture and {"width":800} as text. Text
// that is not a JSON object comes back unchanged, its picture included; for an object the result
// starts fresh, so a picture already on the answer is not carried over.
ToolResult picture_rule(const ToolResult& answer) {
  OrderedJson value = parse_ordered_json_or_discarded(answer.text);
  if (!value.is_object()) return answer;
  ToolResult out;
  if (auto png = value.find("png"); png != value.end()) {
    if (png->is_string()) {
      // Standard base64 with its "=" padding, as the desktop bridge and the browser write it.
      const std::string& text = png->get_ref<const std::string&>();
      // Empty or undecodable text leaves no picture, yet the member is still removed below.
      if (auto bytes = text.empty() ? std::nullopt : base64_decode(text)) out.picture = std::move(*bytes);
    }
    // Must follow the decoding, because `text` refers to the string inside this member and erasing
    // it would leave that reference dangling.
    value.erase("png");
  }
  out.text = value.dump();
  return out;
}

// Members are built in the order the header declares them, not the order written here. Services
// and claims must stay declared before the families that refer to them, and the secrets family
// before the web family, which takes its address. Holding the services on the heap keeps those
// references valid.
CoreFamilies::CoreFamilies(const ToolExecutorRegistry& registry, CoreServices services)
    : services_(std::make_unique<CoreServices>(std::move(services))),
      claims_(std::make_unique<ComputerClaims>()),
      secrets_(std::make_unique<SecretsFamily>(registry, *services_)),
      web_(std::make_unique<WebFamily>(registry, *services_, secrets_.get())),
      computer_use_(std::make_unique<ComputerUseFamily>(registry, *services_)),
      bot_devices_(std::make_unique<BotDeviceFamily>(registry, *services_, *claims_)),
      coding_(std::make_unique<RouteFamily>("coding", "coding", registry, *services_)),
      connectors_(std::make_unique<ConnectorFamily>(registry, *services_)) {}

// Members are destroyed in reverse order, so the families go before the claims and services they
// refer to.
CoreFamilies::~CoreFamilies() = default;

}  // namespace qv::tools
