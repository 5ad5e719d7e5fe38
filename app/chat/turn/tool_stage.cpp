// The tool stage between rounds: the answer's calls run (or are skipped for a stop, a pause,
// a new message or a background task scheduled first), their results join the thread, and
// the loop guard, the sources and the hand-off signals are read from what ran.

#include <map>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/thread_access.h"
#include "app/chat/thread_store.h"
#include "app/chat/tool_chain.h"
#include "app/chat/tool_dispatch.h"
#include "app/chat/turn/turn.h"
#include "app/chat/turn_marks.h"
#include "app/core/base64.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/reply_reading.h"

namespace qv::chat::turn {
namespace {

bool is_portuguese(std::string_view language) { return language.size() >= 2 && language.substr(0, 2) == "pt"; }

std::string error_result(std::string_view text) { return dump_json(Json{{"error", text}}); }

}  // namespace

// What the model says it is about to do, shown in the thread while its tools run.
Task<std::optional<TurnOutcome>> Turn::tool_stage(const OrderedJson& answer) {
  const providers::Dialect& dialect = providers::dialect_of(engine());
  OrderedJson message = answer_message(answer);
  const std::vector<ToolCall> calls = dialect.tool_calls(message);
  const std::string text = dialect.message_text(message);

  const tools::ToolList* listed = r_.tool_list.get();
  if (!blank(text)) {
    // The person gets the text of a message call once.
    const std::string said = replace_dashes(text);
    for (const auto& call : calls)
      if (tools::tool_traits_of(listed, call.name).says_text && call.arguments.is_object() &&
          call.arguments.contains("text") && call.arguments["text"].is_string() &&
          replace_dashes(call.arguments["text"].get<std::string>()) == said)
        dialect.drop_said_text(message);
  }
  {
    OrderedJson sent = message;
    st_.messages.push_back(std::move(sent));
    OrderedJson stored = message;
    stored["quonvelli_run_id"] = f_.run_id();
    attach_sources(stored);
    co_await append(std::move(stored));
  }

  // At most one background subagent call runs in an answer, the first; the others wait.
  std::optional<std::string> background_call_id;
  for (const auto& call : calls)
    if (!background_call_id && providers::is_background_subagent_call(call.name, Json(call.arguments)))
      background_call_id = call.id;
  const bool background_subagent = background_call_id.has_value();
  std::optional<std::string> background_line;
  if (!blank(text) && !background_subagent) co_await f_.publish_intent(text);

  std::optional<std::string> stop_text;
  if (r_.chat != nullptr)
    r_.chat->threads.remember_taint(r_.thread_key, r_.chat->threads.outside_content_seen(f_.run_id()), now_ms());

  if (st_.steering.mark == kShortNone && !stopped() && !background_subagent && !st_.handoff.closed) {
    auto handed = co_await hand_off_acknowledged(calls, text);
    if (handed) co_return std::move(*handed);
  }
  if (st_.steering.mark == kShortNone && !stopped() && background_subagent && r_.channel_thread && !st_.handoff.closed) {
    auto handed = co_await hand_off_channel_subagent(calls, *background_call_id);
    if (handed) co_return std::move(*handed);
  }
  if (!f_.first_line_said() && st_.steering.mark == kShortNone && !stopped() && !background_subagent)
    co_await say_turn_first_line(calls, text);

  const ToolExecutors& executors = s_.tools != nullptr ? *s_.tools : no_tool_executors();
  ToolContext context = tool_context_of(r_, f_.run_id(), st_.conversation_id, st_.rounds);
  if (r_.chat != nullptr) context.outside_read_before = r_.chat->threads.outside_content_seen(f_.run_id());
  {
    auto interrupts = std::make_shared<CallInterrupts>();
    interrupts->chat = r_.chat;
    interrupts->waiting_key = st_.steering.key;
    if (r_.channel_thread && s_.follow_ups != nullptr) {
      interrupts->follow_ups = s_.follow_ups;
      interrupts->busy_key = r_.thread_key;
    }
    interrupts->approvals = s_.approvals;
    interrupts->events = s_.events;
    interrupts->time = s_.time;
    context.interrupts = std::move(interrupts);
  }

  std::map<std::string, tools::ToolResult> prefetched;
  if (!background_subagent) {
    auto fetched = co_await prefetch_light_tool_calls(executors, calls, context);
    prefetched = std::move(fetched);
  }

  OrderedJson pending_results = OrderedJson::array();
  for (const auto& call : calls) {
    tools::ToolResult outcome;
    bool ran = false;
    if ((stopped() || st_.steering.mark == kShortStop) && !stop_text)
      stop_text = is_portuguese(s_.interface_language) ? "Parei." : "Stopped.";
    if (st_.steering.mark == kShortPause && !stop_text)
      stop_text = is_portuguese(s_.interface_language) ? "Pausei aqui." : "Paused here.";
    if (st_.steering.key && r_.chat && r_.chat->threads.has_waiting_text(*st_.steering.key)) {
      // The person wrote again: the next round reads it before more work is done.
      outcome.text =
          providers::not_executed_result("skipped to process an incoming message").value("content", std::string());
    } else if (background_call_id && call.id != *background_call_id) {
      outcome.text =
          providers::not_executed_result("a background task was scheduled first").value("content", std::string());
    } else if (stop_text) {
      outcome.text = providers::not_executed_result(*stop_text).value("content", std::string());
      report_tool_cancelled(s_.events, st_.conversation_id, call.id, st_.rounds, call.name,
                            r_.background_task_id ? f_.run_id() : std::string());
    } else if (call.argument_error) {
      outcome.text = error_result(*call.argument_error);
    } else if (call.arguments.is_null()) {
      outcome.text = error_result("Tool arguments are missing. No action was taken.");
    } else {
      st_.recent_tools.push_back(call.name);
      if (auto it = prefetched.find(call.id); it != prefetched.end()) {
        outcome = std::move(it->second);
        prefetched.erase(it);
      } else {
        auto dispatched = co_await dispatch_tool_call(executors, call, context);
        outcome = std::move(dispatched);
      }
      ran = true;
    }
    const bool failed = tool_result_is_error(outcome.text);
    if (ran) {
      const extension::ToolTraits traits = tools::tool_traits_of(listed, call.name);
      if (traits.visible_to_person && !failed) st_.visible_sent = true;
      // The person has the turn's message now: work it handed to the background may start.
      // Work a later call hands over waits for the next message or the turn's end.
      if (traits.carries_work) f_.work_handed_over();
      if (traits.acknowledges_background && !failed) co_await acknowledge_background();
      if (background_call_id && call.id == *background_call_id)
        background_line = scheduled_line(Json(call.arguments), outcome.text);
      if (traits.ends_hand_off && !failed) st_.handoff.closed = true;
      using extension::SourceKind;
      if (traits.collects_sources == SourceKind::search_results) add_search_sources(outcome.text, st_.sources);
      if (traits.collects_sources == SourceKind::fetched_page) add_fetch_source(outcome.text, st_.sources);
      st_.notes.push_back(fmt::format("{} tool `{}`.", failed ? "Failed" : "Called", call.name));
      if (s_.observers != nullptr) s_.observers->on_tool_result({f_.run_id(), call.name, failed});
      const std::string args_text = dump_json(call.arguments);
      auto verdict = loop_guard_check(st_.tracker, call.name, args_text, failed && !tool_result_denied(outcome.text),
                                      steady());
      if (verdict.kind == GuardVerdictKind::kStop) {
        st_.notes.push_back(fmt::format("Stopped at `{}`: a loop guard ended the turn.", call.name));
        stop_text = verdict.text;
      } else if (verdict.kind == GuardVerdictKind::kRemind) {
        st_.reminders.push_back(verdict.text);
      }
    }

    providers::ToolResultParts result;
    result.call_id = call.id;
    result.result = std::move(outcome.text);
    result.failed = failed;
    if (!failed && outcome.picture)
      result.images.push_back({sniff_image_mime(*outcome.picture).value_or("image/png"), base64_encode(*outcome.picture)});
    if (auto tool = dialect.tool_result(result, pending_results)) {
      OrderedJson sent = *tool;
      st_.messages.push_back(std::move(sent));
      co_await append(std::move(*tool));
    }
  }
  if (auto results = dialect.close_tool_results(std::move(pending_results))) {
    OrderedJson sent = *results;
    st_.messages.push_back(std::move(sent));
    co_await append(std::move(*results));
  }

  if (stop_text) {
    co_await store_assistant(dialect.assistant_text(*stop_text));
    co_return reply(*stop_text);
  }
  if (background_line) {
    // The acknowledgment is the turn's answer; once the person sees it the task goes ahead.
    co_await store_assistant(dialect.assistant_text(*background_line));
    emit_chat_history_changed(s_.events, r_.thread_key);
    co_await acknowledge_background();
    co_return reply(*background_line);
  }
  co_return std::nullopt;
}

}  // namespace qv::chat::turn
