#pragma once
// The dispatch of a tool call after its schema check: `run_turn_tool` runs it by the family
// of its listed entry, never by its name alone; a tool without a family is refused. The
// common core's families (`core_families.h`) apply the call's gates (approvals, device
// checks) around the executors the program registers under route names (below); a route
// with no executor answers a refusal, never a success. Approvals that are not wired deny.
//
// Thread safety: several calls of one turn may run at once. The registry is filled before
// the first turn and only read afterwards; the computer claims have their own lock, taken
// for one step and never across a wait.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/approvals/request.h"
#include "app/async/task.h"
#include "app/core/json.h"
#include "app/extension/connectors.h"
#include "app/core/result.h"
#include "app/tools/tool_list.h"

namespace qv {
class StopSignal;
}

namespace qv::ipc {
class EventSink;
}

namespace qv::approvals {
class Pending;
}

namespace qv::providers {
struct ResolvedEngine;
}

namespace qv::tools {

// An executor's answer: the text for the model (compact JSON for almost every tool) and an
// optional PNG picture.
struct ToolResult {
  std::string text;
  std::optional<std::string> picture;
};

// {"error": message}, without a picture.
ToolResult error_result(std::string_view message);

// A device answer: its Base64 `png` member becomes the picture (none when it is not valid
// Base64), the rest the compact text; an answer that is no JSON object stays as it is.
ToolResult picture_rule(const ToolResult& answer);

// What a turn gives every stage of its tool calls.
struct TurnToolContext {
  std::string thread_key;
  std::string companion_id;
  std::shared_ptr<const ToolList> tools;  // never null inside a stage
  ipc::EventSink* events = nullptr;       // null: nothing is emitted
  std::optional<std::string> background_task_id;
  std::uint64_t round = 0;  // the round of the model answer that made the calls
  bool normal_turn = false;
  const providers::ResolvedEngine* engine = nullptr;  // the companion's engine for this turn, or null
  std::shared_ptr<StopSignal> stop;                   // the turn's stop signal; null: none
  // Whether the run had read outside content before the answer that made the call; none:
  // what the run has read when the call arrives.
  std::optional<bool> outside_read_before;
  bool channel_turn = false;  // the turn answers a messaging-channel message
  // The turn's outside tools, which run every connector call; null: none admitted.
  std::shared_ptr<const extension::ConnectorTurn> connectors;
};

// One call as the first stage hands it on, arguments repaired and checked.
struct ToolCallInput {
  std::string name;
  OrderedJson arguments;
  std::string run_id;
  std::string conversation_id;
  std::string call_id;
  bool unseen_url = false;  // web_fetch: the thread read outside content and this address is new to it
  const TurnToolContext* context = nullptr;
};

using ToolExecutor = std::function<Task<ToolResult>(const ToolCallInput& call)>;

// A connector's answer: its result and, for an MCP App, the card to keep with the reply.
struct ConnectorAnswer {
  ToolResult result;
  std::optional<OrderedJson> card;
};

// An approval to ask: the label and the detail the card shows, or the request a device
// action builds for itself.
struct ApprovalAsk {
  std::string label;
  OrderedJson detail;
  const ToolCallInput* call = nullptr;
  std::optional<approvals::ApprovalRequest> request;
  bool always_ask = false;  // the person decides, whatever the policy or rules allow
  std::optional<std::string> detail_text;  // the card's body in place of the one described
  // A teammate's request: the policy counts as "ask" for it, the review rules still apply.
  bool teammate = false;
};

// The secure sign-in form open on a bot's computer.
struct PendingSignIn {
  std::string computer_key;
  std::string site;
  bool open = false;  // before its deadline
};

// Bot computer to the background task holding it. A task holds the computer from its first
// device call until its run ends.
class ComputerClaims {
 public:
  // The holder when `key` is held by another task (or any task, for a turn without one);
  // otherwise none, and a task's first call records its claim.
  std::optional<std::string> claim(const std::string& key, const std::optional<std::string>& owner);
  // Drops every claim of the task.
  void release_task(std::string_view task_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> held_;
};

// Route names of the executors, by the common core's family that runs them:
//   web: "web_search", "web_fetch", "web_fetch_authenticated"
//   computer_use: "computer_use"
//   bot_devices: "computer_vm" (also runs "computer_terminal"), "computer_phone",
//                "computer_browser", "sign_in"
//   coding: "coding"; secrets: "secrets"
class ToolExecutorRegistry {
 public:
  // Refuses a route that already has an executor.
  Result<void> add(std::string_view route, ToolExecutor executor);
  const ToolExecutor* find(std::string_view route) const;

 private:
  std::map<std::string, ToolExecutor, std::less<>> routes_;
};

// The person's approvals as the tools ask them: one gate, installed by the approvals' wiring
// before the first turn; the families that ask are built with this asker.
class ApprovalAsker {
 public:
  // Allowed (none) or the denial reason.
  using Gate = std::function<Task<std::optional<std::string>>(const ApprovalAsk&)>;
  // Replaces the gate; an empty one denies every ask.
  void install(Gate gate) { gate_ = std::move(gate); }
  // Allowed (none) or the denial reason; without a gate, `kApprovalUnavailable`.
  Task<std::optional<std::string>> ask(const ApprovalAsk& request) const;

 private:
  Gate gate_;
};

// The refusal of a tool whose executor is not part of this program.
std::string not_available_text(std::string_view tool);
// Why an approval that cannot be asked is denied.
inline constexpr std::string_view kApprovalUnavailable =
    "This needs the person's approval, and approvals cannot be asked in this version of Quonvelli. Nothing was done.";

// Runs the call by its entry's family. Never fails: every refusal or failure is an error result.
Task<ToolResult> run_turn_tool(const ToolCallInput& call);

// ---- Result helpers ----

// The JSON value, or {"error": text}.
OrderedJson json_or_error(const Result<OrderedJson>& value);
// The value's compact text, or the error text unchanged.
std::string json_text_or_error(const Result<OrderedJson>& value);
// The text, or the compact {"error": text}.
std::string text_or_error_json(const Result<std::string>& value);
// `given` when there is one, else the `updated`.`name` text of the result.
std::optional<std::string> skill_name_from_result(std::optional<std::string> given, const OrderedJson& result);
// The text without control characters (U+0000-001F, U+007F-009F), at most `limit` characters.
std::string clean_display_text(std::string_view text, std::size_t limit);
// The `method` of a web_fetch call in capitals ("GET" by default), or why it is refused.
Result<std::string> parse_request_method(const OrderedJson& arguments);

}  // namespace qv::tools
