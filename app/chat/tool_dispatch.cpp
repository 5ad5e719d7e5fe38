// Tool-call dispatch with the stop watch.

#include "app/chat/tool_dispatch.h"

#include <fmt/format.h>

#include "app/async/all_of.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/approvals/pending.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/loop_parts.h"
#include "app/chat/ports.h"
#include "app/chat/system_text.h"
#include "app/chat/tool_chain.h"
#include "app/chat/thread_states.h"
#include "app/core/log.h"
#include "app/chat/thread_store.h"
#include "app/async/blocking.h"
#include "app/chat/turn_texts.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/tools/tool_output_read.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;

Task<tools::ToolResult> run_executor(const tools::ToolExecutor* executor, const tools::ToolCallInput* call) {
  try {
    co_return co_await (*executor)(*call);
  } catch (const std::exception& e) {
    co_return tools::ToolResult{dump_json(Json{{"error", fmt::format("The tool {} failed: {}", call->name, e.what())}}),
                                std::nullopt};
  }
}

// Runs the call under its own copy of the round's context, which lives as long as the call.
Task<tools::ToolResult> run_call(const tools::ToolExecutor* executor, const ToolCall* call, const ToolContext* context) {
  const tools::TurnToolContext turn = turn_tool_context_of(*context);
  const tools::ToolCallInput input{call->name,    call->arguments, context->run_id, context->conversation_id,
                                   call->id,      false,           &turn};
  co_return co_await run_executor(executor, &input);
}

// Whether a new message of the person waits for the running turn now.
bool message_waits(const CallInterrupts& watch) {
  if (watch.waiting_key && watch.chat != nullptr &&
      waiting_text_interrupts(*watch.chat, *watch.waiting_key, watch.time->unix_ms()))
    return true;
  return watch.busy_key && watch.follow_ups != nullptr &&
         (watch.follow_ups->new_request_waiting(*watch.busy_key) || watch.follow_ups->follow_up_waiting(*watch.busy_key));
}

// Ends once a new message waits and no approval card does, looked at every 200 ms.
Task<void> until_message_waits(const CallInterrupts* watch) {
  for (;;) {
    co_await sleep_for(std::chrono::milliseconds(200));
    if (!message_waits(*watch)) continue;
    // The person is answering a card: the call goes on until they have.
    if (watch->approvals != nullptr && watch->approvals->card_waiting()) continue;
    co_return;
  }
}

// The call's outcome, or none when a new message cut it short first.
Task<std::optional<tools::ToolResult>> until_interrupted(Task<tools::ToolResult> running, const CallInterrupts* watch) {
  auto first = co_await first_of(std::move(running), until_message_waits(watch));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// Rewrites the turn's newest line (its first line or a line it sent) in the active
// conversation; false when there is none to rewrite, when that line is the quick line, or
// when the store refused the change. A quick line folds into the reply once it comes, which a
// line the turn said itself must not; and it may be stored before the message it answers.
bool replace_turn_line(Chat& chat, std::string_view thread_key, std::string_view run_id, const std::string& line) {
  if (!chat.store.is_open()) return false;
  auto conversation = cached_active_session(chat, thread_key);
  if (!conversation || conversation->empty()) return false;
  // Held across the store's update, so the cached list and the stored rows change together.
  qv::MutexLock lock(chat.histories_mutex);
  auto it = chat.histories.find(std::string(thread_key));
  if (it == chat.histories.end()) return false;
  auto& history = it->second;
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& m = history[i];
    if (!m.is_object() || !m.contains("quonvelli_ack")) continue;
    auto run = m.find("quonvelli_run_id");
    if (run == m.end() || !run->is_string() || *run != run_id) continue;
    if (m.contains("quonvelli_ack_after")) return false;
    StoredMessage changed = m;
    changed["content"] = line;
    if (auto r = chat.store.update_message_at(thread_key, *conversation, i, changed); !r) {
      log_line("ui  a line of the turn could not be rewritten, so it is added: {}", r.error().message);
      return false;
    }
    history.edit()[i] = std::move(changed);
    return true;
  }
  return false;
}

}  // namespace

tools::ToolExecutor message_tool_executor(Chat& chat, ipc::EventSink* events, AsyncRuntime* runtime) {
  return [&chat, events, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    const tools::TurnToolContext& context = *call.context;
    const auto text = call.arguments.is_object() ? call.arguments.find("text") : call.arguments.end();
    const std::string line =
        call.arguments.is_object() && text != call.arguments.end() && text->is_string()
            ? replace_dashes(trim(text->get<std::string>()))
            : std::string();
    if (line.empty()) co_return tools::ToolResult{dump_json(Json{{"error", "Write the message in `text`."}}), {}};
    const auto replace = call.arguments.find("replace_previous");
    // The turn's first line sent is the one that takes its first line's place.
    const bool replacing = chat.thread_states.note_line_sent(context.thread_key) ||
                           (replace != call.arguments.end() && *replace == OrderedJson(true));
    // The turn has spoken: a quick line still being written would come too late.
    cancel_quick_line_tasks(chat.thread_states, context.thread_key);
    auto rewrite = [&chat, key = context.thread_key, run = call.run_id, &line] {
      return replace_turn_line(chat, key, run, line);
    };
    bool replaced = false;
    if (replacing) replaced = co_await run_blocking_on(runtime, std::move(rewrite));
    // No line of the turn to rewrite, or the store refused it: the line is added.
    if (!replaced) {
      StoredMessage message = StoredMessage::object();
      message["role"] = "assistant";
      message["content"] = line;
      message["quonvelli_ack"] = true;
      message["quonvelli_run_id"] = call.run_id;
      co_await append_message_on(runtime, chat, context.thread_key, std::move(message));
    }
    emit_chat_history_changed(events, context.thread_key);
    co_return tools::ToolResult{R"({"ok":true,"sent":true})", {}};
  };
}

tools::ToolExecutor tool_output_read_executor(Chat& chat) {
  return [&chat](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    co_return tools::ToolResult{
        tools::run_tool_output_read(provider_messages_for_thread(chat, call.context->thread_key), call.arguments), {}};
  };
}

std::string interrupted_tool_result() {
  OrderedJson o = OrderedJson::object();
  o["interrupted"] = true;
  o["note"] =
      "The user sent a new message, so this call stopped waiting. A command started here keeps running: `process` "
      "with action list shows it.";
  return o.dump();
}

bool call_is_interruptible(std::string_view name, const OrderedJson& arguments) {
  for (std::string_view read : {"file_read", "file_search", "web_search", "skill_read", "quonvelli_guide"})
    if (name == read) return true;
  const auto field = [&](std::string_view key) -> const OrderedJson* {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
  };
  if (name == "web_fetch") {
    const OrderedJson* method = field("method");
    return method == nullptr || !method->is_string() || to_lower(method->get<std::string>()) == "get";
  }
  if (name == "process") {
    const OrderedJson* action = field("action");
    return action != nullptr && action->is_string() && (*action == "wait" || *action == "poll");
  }
  if (name == "terminal") {
    const OrderedJson* background = field("background");
    return background == nullptr || *background != OrderedJson(true);
  }
  return false;
}

bool waiting_text_interrupts(const Chat& chat, std::string_view waiting_key, std::uint64_t now_ms) {
  const std::vector<WaitingText> waiting = chat.threads.peek_waiting_text(waiting_key);
  std::uint64_t newest = 0;
  for (const auto& item : waiting) {
    const std::uint8_t word = classify_short_command(item.text);
    if (word == kShortStop || word == kShortPause) return true;
    newest = std::max(newest, item.added_at_ms);
  }
  if (waiting.empty()) return false;
  return (now_ms > newest ? now_ms - newest : 0) >= 700;
}

std::string stopped_tool_result() {
  OrderedJson o = OrderedJson::object();
  o["stopped"] = true;
  o["note"] = "The user stopped this work. Nothing more ran.";
  return o.dump();
}

ToolContext tool_context_of(const TurnRequest& r, std::string run_id, std::string conversation_id,
                            std::uint64_t round) {
  ToolContext context;
  context.thread_key = r.thread_key;
  context.run_id = std::move(run_id);
  context.conversation_id = std::move(conversation_id);
  context.companion_id = r.companion_id;
  context.round = round;
  context.stop = r.stop;
  context.tool_list = r.tool_list;
  context.background_task_id = r.background_task_id;
  context.engine = &r.engine;
  context.channel_turn = r.channel_thread;
  context.connectors = r.connector_turn;
  return context;
}

tools::TurnToolContext turn_tool_context_of(const ToolContext& context) {
  tools::TurnToolContext turn;
  turn.thread_key = context.thread_key;
  turn.companion_id = context.companion_id.value_or(std::string());
  if (turn.companion_id.empty()) {
    constexpr std::string_view kSuffix = ":conversation";
    turn.companion_id = context.thread_key.ends_with(kSuffix)
                            ? context.thread_key.substr(0, context.thread_key.size() - kSuffix.size())
                            : context.thread_key;
  }
  turn.tools = context.tool_list;
  turn.background_task_id = context.background_task_id;
  turn.round = context.round;
  turn.normal_turn = !context.background_task_id;
  turn.engine = context.engine;
  turn.stop = context.stop;
  turn.outside_read_before = context.outside_read_before;
  turn.channel_turn = context.channel_turn;
  turn.connectors = context.connectors;
  return turn;
}

namespace {

const tools::ToolExecutor* executor_of(const ToolExecutors& executors, std::string_view name) {
  auto it = executors.by_name.find(name);
  if (it != executors.by_name.end()) return &it->second;
  return executors.chain ? &executors.chain : nullptr;
}

tools::ToolResult not_available(std::string_view name) {
  return tools::ToolResult{dump_json(Json{{"error", fmt::format("The tool {} is not available.", name)}}), std::nullopt};
}

}  // namespace

Task<tools::ToolResult> run_tool_call(const ToolExecutors& executors, const ToolCall& call, const ToolContext& context) {
  const tools::ToolExecutor* executor = executor_of(executors, call.name);
  if (executor == nullptr) co_return not_available(call.name);
  co_return co_await run_call(executor, &call, &context);
}

Task<tools::ToolResult> dispatch_tool_call(const ToolExecutors& executors, const ToolCall& call,
                                           const ToolContext& context) {
  const tools::ToolExecutor* executor = executor_of(executors, call.name);
  if (executor == nullptr) co_return not_available(call.name);
  // A line to the person is never cut short.
  if (tools::tool_traits_of(context.tool_list.get(), call.name).says_text)
    co_return co_await run_call(executor, &call, &context);
  const CallInterrupts* watch = context.interrupts.get();
  // Dropping the call ends the wait only: a command it started keeps running.
  const auto dropped = [&](std::string text) {
    report_tool_cancelled(watch != nullptr ? watch->events : nullptr, context.conversation_id, call.id, context.round,
                          call.name, context.background_task_id ? context.run_id : std::string());
    return tools::ToolResult{std::move(text), std::nullopt};
  };
  const bool interruptible = watch != nullptr && (watch->waiting_key || watch->busy_key) &&
                             call_is_interruptible(call.name, call.arguments);
  if (!interruptible) {
    if (!context.stop) co_return co_await run_call(executor, &call, &context);
    auto running = run_call(executor, &call, &context);
    auto outcome = co_await until_stopped(std::move(running), *context.stop);
    if (outcome) co_return std::move(*outcome);
    co_return dropped(stopped_tool_result());
  }
  const auto stop = context.stop ? context.stop : std::make_shared<StopSignal>();
  auto outcome = co_await until_stopped(until_interrupted(run_call(executor, &call, &context), watch), *stop);
  if (!outcome) co_return dropped(stopped_tool_result());
  if (*outcome) co_return std::move(**outcome);
  co_return dropped(interrupted_tool_result());
}

Task<std::map<std::string, tools::ToolResult>> prefetch_light_tool_calls(const ToolExecutors& executors,
                                                                         const std::vector<ToolCall>& calls,
                                                                         const ToolContext& context) {
  std::vector<const ToolCall*> light;
  for (const auto& call : calls) {
    if (call.argument_error || call.arguments.is_null()) continue;
    const extension::ToolTraits traits = tools::tool_traits_of(context.tool_list.get(), call.name);
    if (is_light_tool_call(traits.prefetch, Json(call.arguments))) light.push_back(&call);
  }
  std::map<std::string, tools::ToolResult> outcomes;
  if (light.size() < 2) co_return outcomes;
  // Text already waiting is read first: the calls run one by one after it, if at all.
  if (const CallInterrupts* watch = context.interrupts.get();
      watch != nullptr && watch->waiting_key && watch->chat != nullptr &&
      watch->chat->threads.has_waiting_text(*watch->waiting_key))
    co_return outcomes;
  std::vector<Task<tools::ToolResult>> runs;
  runs.reserve(light.size());
  for (const auto* call : light) runs.push_back(dispatch_tool_call(executors, *call, context));
  auto results = co_await all_of(std::move(runs));
  for (std::size_t i = 0; i < light.size(); ++i) {
    if (!results[i]) continue;  // dispatch_tool_call never throws; a lost outcome is run again in order
    outcomes[light[i]->id] = std::move(*results[i]);
  }
  co_return outcomes;
}

}  // namespace qv::chat
