/*
 * Checks one delegation call, prepares a child thread for it and turns every outcome into JSON
 * text for the model. Tool list, system prompt and API session are prepared once for both modes;
 * then the path splits. A background call hands a filled request to the scheduler and returns at
 * once, while a foreground call appends the prompt to the child thread, registers the run and
 * awaits a nested turn. If that turn returns the hand-off marker, the same session and engine go
 * on to the move step. Store and credential reads on the way run through `run_blocking_on`.
 */
#include "app/companion_runs/subagent_tool.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/stop_signal.h"
#include "app/background/registries.h"
#include "app/background/run_tools.h"
#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/ports.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn_loop.h"
#include "app/companion_runs/subagent_background.h"
#include "app/companions/subagents.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/chat/messages.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/settings.h"
#include "app/tools/catalog.h"

namespace qv::companion_runs {

using companions::CompanionsStore;
using companions::SubagentKind;
using companions::subagent_instructions;
using companions::subagent_kind_lookup;
using companions::subagent_kinds;

namespace {

constexpr std::string_view kConversationSuffix = ":conversation";

// Carries no `session_id`, so it serves refusals that leave the model no child to continue;
// `failed_result` is the form for a foreground child whose session key is already settled.
std::string error_json(std::string_view text) {
  OrderedJson o = OrderedJson::object();
  o["error"] = text;
  return o.dump();
}

// Only direct children match: for the parent "ada:conversation", "ada:conversation#subagent:17"
// passes, while "ada:conversation#subagent:17#subagent:3", the child of a child, fails on its
// second '#'.
bool own_session(std::string_view session, std::string_view parent_key) {
  const std::string prefix = fmt::format("{}#subagent:", parent_key);
  if (!session.starts_with(prefix)) return false;
  const std::string_view digits = session.substr(prefix.size());
  // `all_of` is true for an empty range, so without the first test the bare prefix would count as
  // a session. The cast is needed because `isdigit` is undefined for negative `char` values.
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "ada:conversation" gives "ada"; a key without the suffix gives nullopt, which later refuses a
// background call but still lets a foreground child run.
std::optional<std::string> companion_of(std::string_view parent_key) {
  if (!parent_key.ends_with(kConversationSuffix)) return std::nullopt;
  return std::string(parent_key.substr(0, parent_key.size() - kConversationSuffix.size()));
}

std::string failed_result(std::string_view session, std::string_view error) {
  OrderedJson o = OrderedJson::object();
  o["session_id"] = session;
  o["status"] = "error";
  o["error"] = fmt::format("Subagent failed: {}", error);
  return o.dump();
}

// A companion's own turn: not one a background task runs, nor one that speaks for its member
// in a room or a group, whose work goes to the background only through the turn's hand-off.
bool normal_companion_turn(const tools::ToolCallInput& call) {
  // Asked twice: `check_call` refuses a background task when this is false, and a foreground child
  // is then registered without a companion.
  const std::string& key = call.context->thread_key;
  return call.context->normal_turn && !key.starts_with("room:") && !key.starts_with("group:");
}

// The checks of a call, in the order the model learns of them.
struct Checked {
  // Not owned; points at the entry the lookup returned, and is non-null in every `Checked` that
  // `check_call` returns.
  const SubagentKind* kind = nullptr;
  std::string description;
  std::string prompt;
  std::string session;
  bool background = false;
  std::string acknowledgment;
};

// The string alternative is a refusal, worded so that the model can correct its call; the first
// failing check wins and the later ones are not reached.
std::variant<Checked, std::string> check_call(const tools::ToolCallInput& call) {
  const OrderedJson& a = call.arguments;
  Checked c;
  c.kind = subagent_kind_lookup(string_member_or_empty(a, "agent"));
  if (c.kind == nullptr) {
    std::string names;
    for (const auto& k : subagent_kinds()) names += (names.empty() ? "" : ", ") + std::string(k.name);
    return fmt::format("Unknown subagent. Use one of: {}.", names);
  }
  // Trimmed before it is measured, so a label of blanks is refused as empty and surrounding blanks
  // don't count towards the 80.
  c.description = trim(string_member_or_empty(a, "description"));
  if (c.description.empty() || utf8_length(c.description) > 80)
    return fmt::format("Give the task a short label of at most {} characters.", 80);
  c.prompt = trim(string_member_or_empty(a, "prompt"));
  if (c.prompt.empty() || utf8_length(c.prompt) > 16'000)
    return fmt::format("The task needs a prompt of at most {} characters.", 16'000);
  // Empty or absent means a fresh child; anything else must pass `own_session`, which keeps a call
  // from writing into another thread.
  c.session = trim(string_member_or_empty(a, "session_id"));
  if (!c.session.empty() && !own_session(c.session, call.context->thread_key))
    return std::string("That session id does not belong to this conversation.");
  // Only a real JSON true selects the background; a missing member, null or the text "true" leaves
  // the call in the foreground.
  auto bg = a.is_object() ? a.find("background") : a.end();
  c.background = a.is_object() && bg != a.end() && bg->is_boolean() && bg->get<bool>();
  if (c.background) {
    // Has to come before a fresh session key is made up below, since from then on `session` is
    // never empty and every background call would be refused.
    if (!c.session.empty())
      return std::string("A background task always starts a fresh child; continue a child in the foreground.");
    c.acknowledgment = trim(string_member_or_empty(a, "acknowledgment"));
    if (c.acknowledgment.empty() || utf8_length(c.acknowledgment) > 500)
      return fmt::format("Give the user one short acknowledgment for the background task, at most {} characters.", 500);
  }
  // Built with the prefix `own_session` looks for, so the model can send the returned `session_id`
  // back to continue this child.
  if (c.session.empty()) c.session = fmt::format("{}#subagent:{}", call.context->thread_key, next_id_number());
  if (c.background && !normal_companion_turn(call))
    return std::string("Background tasks are only available in a normal companion turn.");
  return c;
}

// `call` and `claim` are taken by value because the coroutine frame must own them across its
// suspensions; `app` and `approvals` are references and have to outlive the task.
Task<std::string> run_subagent(chat::ChatApp& app, const tools::ApprovalAsker& approvals,
                               tools::ToolCallInput call, ClaimRun claim) {
  auto checked = check_call(call);
  if (auto* refused = std::get_if<std::string>(&checked)) co_return error_json(*refused);
  Checked c = std::get<Checked>(std::move(checked));
  const std::string parent_key = call.context->thread_key;
  const bool parent_shared_memory = chat::thread_allows_shared_memory(*app.chat, parent_key);

  if (!c.background) {
    // The gate sees what the child is asked, not the whole call.
    OrderedJson input = OrderedJson::object();
    input["agent"] = c.kind->name;
    input["description"] = c.description;
    // The gate gets at most 2,000 characters of a prompt that may have 16,000; the child still
    // receives `c.prompt` whole.
    input["prompt"] = cut_chars(c.prompt, 2'000);
    input["background"] = false;
    input["session"] = c.session;
    tools::ToolCallInput asked = call;
    asked.arguments = input;
    tools::ApprovalAsk ask;
    ask.label = "Subagent";
    ask.detail = input;
    // Points at a local of the coroutine frame, which stays alive while the answer is awaited.
    ask.call = &asked;
    std::optional<std::string> denied = co_await approvals.ask(ask);
    // A value is the refusal text and ends the call before anything is written to the child
    // thread; an empty optional lets it go on.
    if (denied) co_return error_json(*denied);
  }

  const std::optional<std::string> parent_companion = companion_of(parent_key);
  const std::optional<std::string>& background_companion = parent_companion;
  // A child keeps what a delegated run may use; connectors only in the foreground.
  tools::ToolList child_tools =
      background::tool_definitions_for_run(*call.context->tools, c.kind->read_only, !c.background);
  // A background child that does more than read drives the companion's own devices; a
  // foreground one leaves them to its parent.
  if (c.background && !c.kind->read_only && background_companion)
    background::add_bot_device_tools(*call.context->tools, child_tools);
  // The companion's prompt and the child's session are read from their stores.
  std::string system_text;
  std::optional<std::string> session_id;
  // `child_tools` must be complete by now: the prompt describes the tools in that list, so one
  // added later would be missing from the text. The captures by reference hold because the
  // coroutine waits for the read.
  auto read = [&] {
    system_text = c.background && background_companion
                      ? build_subagent_prompt(app, c.kind->name, child_tools, *background_companion)
                      : subagent_system_prompt(c.kind->name, child_tools);
    session_id = chat::conversation_api_session_id(*app.chat, c.session);
  };
  co_await run_blocking_on(app.runtime, std::move(read));
  append_app_log(fmt::format("ui  subagent {} ({}): {} ({})", c.kind->name, c.kind->label, c.description, c.session));

  if (c.background) {
    auto read_conversation = [&app, &parent_key] { return chat::current_conversation_id(*app.chat, parent_key); };
    auto conversation = co_await run_blocking_on(app.runtime, std::move(read_conversation));
    // Two levels are tested: the read itself may have failed, or it succeeded and the thread has
    // no current conversation. Both give the model the same sentence.
    if (!conversation || !*conversation)
      co_return error_json("This conversation is no longer open. Send the request again.");
    if (!background_companion) co_return error_json("Background tasks are not available in this conversation.");
    if (call.context->engine == nullptr) co_return error_json("This turn has no model to run the task.");
    BackgroundTaskRequest r;
    r.companion_id = *background_companion;
    r.parent_key = parent_key;
    r.conversation_id = **conversation;
    r.child_key = c.session;
    r.label = c.description;
    r.prompt = c.prompt;
    r.acknowledgment = c.acknowledgment;
    r.agent = std::string(c.kind->name);
    r.run_key = call.run_id;
    r.shared_memory_allowed = parent_shared_memory;
    // Copied out of the turn's context, because the task runs after this call has returned.
    r.engine = *call.context->engine;
    r.tools = child_tools;
    r.system_text = std::move(system_text);
    r.api_session_id = session_id;
    // Moves `r` away, so the reply below is built from `scheduled` and not from the request.
    auto schedule = [&app, &r, &claim] { return schedule_background_task(app, std::move(r), claim); };
    auto scheduled = co_await run_blocking_on(app.runtime, std::move(schedule));
    if (!scheduled) co_return error_json(scheduled.error().message);
    OrderedJson o = OrderedJson::object();
    o["scheduled"] = true;
    o["task_id"] = scheduled->task_id;
    o["session_id"] = scheduled->child_key;
    o["acknowledgment"] = scheduled->acknowledgment;
    o["status_detail"] = "scheduled";
    o["note"] = fmt::format(
        "The task is scheduled in the background (session id {}). Its result will be posted into this conversation "
        "when it finishes. DO NOT sleep, poll for progress, ask it for status, or duplicate its work; answer the user "
        "now and continue with non-overlapping work.",
        scheduled->child_key);
    co_return o.dump();
  }

  if (call.context->engine == nullptr) co_return failed_result(c.session, "this turn has no model to run it.");
  // A copy of its own, as the engine is needed again for the move after the turn.
  const providers::ResolvedEngine engine = *call.context->engine;
  auto read_key = [&app, &engine] { return providers::provider_api_key(engine, *app.io->credentials); };
  auto key = co_await run_blocking_on(app.runtime, std::move(read_key));
  // Checked before the prompt is appended, so a missing key doesn't leave an unanswered message in
  // the child thread.
  if (!key) co_return failed_result(c.session, key.error().message);

  // The turn request below has no field for the prompt; the child finds it as the newest message
  // of its thread, so the append must finish before the turn starts.
  chat::StoredMessage note = chat::StoredMessage::object();
  note["role"] = "user";
  note["content"] = c.prompt;
  note["quonvelli_shared_memory_allowed"] = parent_shared_memory;
  co_await chat::append_message_on(app.runtime, *app.chat, c.session, std::move(note));

  const auto started = std::chrono::steady_clock::now();
  // Taken before the turn and passed on with the finished exchange, which ties it to the consent
  // in force at the start. Without a revision nothing is observed.
  const std::optional<std::uint64_t> memory_revision =
      app.shared_memory ? app.shared_memory->consent_revision() : std::nullopt;
  std::optional<std::string> registered =
      app.chat->subagent_runs.add(normal_companion_turn(call) ? parent_companion : std::nullopt, c.session, started);

  chat::TurnRequest turn;
  turn.chat = app.chat;
  turn.thread_key = c.session;
  turn.engine = engine;
  turn.api_key = std::move(*key);
  turn.tools = child_tools.definitions();
  // Definitions, list and names all come from the same `child_tools`, so what the child is offered
  // and what it can look up agree.
  turn.tool_list = std::make_shared<const tools::ToolList>(child_tools);
  turn.tool_names = child_tools.names();
  turn.system_text = std::move(system_text);
  // Shares the parent's stop signal, so stopping the parent's turn reaches the child too.
  if (call.context->stop) turn.stop = call.context->stop;
  turn.session_id = session_id;
  turn.companion_id = call.context->companion_id;
  turn.background_task_id = call.context->background_task_id;
  turn.parent_run_id = call.run_id;
  chat::TurnServices services = subagent_turn_services(app);
  chat::TurnOutcome outcome = co_await chat::run_chat_turn(services, std::move(turn));
  // Ends the entry before the outcome is looked at, so the failed, moved and completed paths all
  // leave the table without it.
  if (registered) app.chat->subagent_runs.end(*registered);

  if (!outcome) co_return failed_result(c.session, outcome.error().message);
  // The marker is a sentinel, compared with the whole text; it must be caught here or the model
  // would get it as the child's output.
  if (outcome->text == kMovedToBackground) {
    MoveRequest m;
    m.parent_key = parent_key;
    // A raw pointer into the context's list; `call` lives in this frame until the move has
    // finished.
    m.parent_tools = call.context->tools.get();
    m.kind = std::string(c.kind->name);
    m.read_only = c.kind->read_only;
    m.description = c.description;
    m.prompt = c.prompt;
    m.session_key = c.session;
    m.run_key = call.run_id;
    m.shared_memory_allowed = parent_shared_memory;
    m.engine = engine;
    m.api_session_id = session_id;
    // Cut to whole seconds: 59.9 s is reported as 59.
    m.elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // The conversation, the companion and the task store wait on the disk.
    auto move = [&app, &m, &claim] { return move_subagent_to_background(app, m, claim); };
    co_return co_await run_blocking_on(app.runtime, std::move(move));
  }
  // The finished reply joins the shared memory as the child conversation's exchange.
  const bool stopped = call.context->stop && call.context->stop->requested();
  // The parent's permission dates from the start of the call, the child's is read now, and both
  // are needed. A stopped run is left out, and a moved one has already returned above.
  if (parent_shared_memory && memory_revision && app.shared_memory && !stopped &&
      chat::thread_allows_shared_memory(*app.chat, c.session))
    app.shared_memory->observe(*app.runtime, *app.events, c.session, c.prompt, outcome->text, *memory_revision);
  OrderedJson done = OrderedJson::object();
  done["session_id"] = c.session;
  done["status"] = "completed";
  done["steps"] = outcome->steps;
  done["output"] = outcome->text;
  co_return done.dump();
}

}  // namespace

std::string subagent_system_prompt(std::string_view kind, const tools::ToolList& tools) {
  return fmt::format("You are a subagent spawned by another session.\n\n{}\n\n{}", subagent_instructions(kind),
                     tools::tool_catalog_prompt(tools));
}

// Not a coroutine itself: it moves the arguments into the frame of `run_subagent` and returns that
// task.
Task<std::string> subagent_tool(chat::ChatApp& app, const tools::ApprovalAsker& approvals,
                                tools::ToolCallInput call, ClaimRun claim) {
  return run_subagent(app, approvals, std::move(call), std::move(claim));
}

}  // namespace qv::companion_runs
