/*
 * Schedules subagent work as background tasks and runs it on a child thread. New tasks and
 * subagents moved out of a running turn both pass through `schedule_background_task`, which checks
 * the request, claims a run, writes the task row and stores a run request holding the prepared
 * engine, tools and instructions. When that request runs, the prompt is appended to the child
 * thread and one chat turn answers it. A run can also be built for a given task id without the
 * checks, the claim or the row.
 */
#include "app/companion_runs/subagent_background.h"

#include <fmt/format.h>

#include "app/async/stop_signal.h"
#include "app/background/registries.h"
#include "app/background/run_tools.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/delegate.h"
#include "app/chat/humanizer.h"
#include "app/chat/messages.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/turn_loop.h"
#include "app/companions/companions.h"
#include "app/companion_runs/subagent_tool.h"
#include "app/companions/settings_view.h"
#include "app/companions/subagents.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/settings.h"

namespace qv::companion_runs {

using companions::CompanionsStore;
using companions::background_stop_result;
using companions::companion_settings;

namespace {

constexpr std::string_view kConversationSuffix = ":conversation";

// What the task's run was prepared with when it was written.
struct PreparedChild {
  // These values live in the run's closure and are not copied into the task row, which holds the
  // prompt, the keys and the status.
  providers::ResolvedEngine engine;
  tools::ToolList tools;
  std::string system_text;
  std::optional<std::string> api_session_id;
  bool shared_memory_allowed = false;
};

// The child's turn on its own thread: the task's prompt as the person's message, then one
// turn with the prepared instructions and tools, stopped by the task's signal.
Task<Result<std::string>> run_child_task(chat::ChatApp& app, PreparedChild prepared, background::BackgroundTask task,
                                         std::shared_ptr<StopSignal> stop) {
  // Looked up when the run begins, so the prepared data carries no key. If there is none, the run
  // fails before the prompt reaches the thread.
  auto key = providers::provider_api_key(prepared.engine, *app.io->credentials);
  if (!key) co_return std::move(key).error();
  chat::StoredMessage note = chat::StoredMessage::object();
  note["role"] = "user";
  note["content"] = task.prompt;
  note["quonvelli_shared_memory_allowed"] = prepared.shared_memory_allowed;
  // The turn request below has no field set for the prompt, so the message must be in the thread
  // before the turn runs.
  co_await chat::append_message_on(app.runtime, *app.chat, task.child_key, std::move(note));

  chat::TurnRequest turn;
  turn.chat = app.chat;
  turn.thread_key = task.child_key;
  turn.engine = prepared.engine;
  turn.api_key = std::move(*key);
  // Definitions, list and names are all taken from the same prepared list, so what the model is
  // offered matches what the turn can look up.
  turn.tools = prepared.tools.definitions();
  turn.tool_list = std::make_shared<const tools::ToolList>(prepared.tools);
  turn.tool_names = prepared.tools.names();
  turn.system_text = std::move(prepared.system_text);
  turn.stop = std::move(stop);
  turn.session_id = prepared.api_session_id;
  turn.companion_id = task.companion_id;
  turn.background_task_id = task.id;
  chat::TurnServices services = subagent_turn_services(app);
  chat::TurnOutcome outcome = co_await chat::run_chat_turn(services, std::move(turn));
  if (!outcome) co_return std::move(outcome).error();
  co_return std::move(outcome->text);
}

// A task written by a run that read outside content counts as having read it too.
void inherit_outside_content_mark(chat::ChatApp& app, std::string_view run_key, std::string_view task_id) {
  // An empty run key has nothing to inherit. Otherwise the mark is copied to the new run's key:
  // task `ab12` gets it under `background-ab12`.
  if (run_key.empty() || !app.chat->threads.outside_content_seen(run_key)) return;
  app.chat->threads.mark_outside_content(fmt::format("background-{}", task_id), now_unix_ms());
}

}  // namespace

// Works on a copy, so the shared `app.turn` stays as it is. Settings are read at the moment of the
// call; for a background task that is when its run begins, not when it was scheduled.
chat::TurnServices subagent_turn_services(chat::ChatApp& app) {
  chat::TurnServices services = app.turn;
  services.io = app.io;
  services.events = app.events;
  services.runtime = app.runtime;
  const settings::Settings now = app.shared->settings();
  services.provider_settings = providers::commands::provider_settings(now);
  services.interface_language = now.app_language;
  return services;
}

// The order matters: checks without side effects come first, then the claim, the row, the
// outside-content mark and last the stored run request. A refused check leaves nothing behind, and
// a failed insert returns before any run request exists.
Result<ScheduledTask> schedule_background_task(chat::ChatApp& app, BackgroundTaskRequest r, const ClaimRun& claim) {
  if (app.starts == nullptr) return fail("Background tasks cannot start in this part of the program.");
  if (app.shared->settings().paused_all) return fail(std::string(chat::kPausedEverything));
  const std::string label = trim(r.label);
  // Lengths are measured after trimming and in characters, not bytes, here and in the checks
  // below: a label of 80 accented letters passes, one of 81 is refused.
  if (label.empty() || utf8_length(label) > 80)
    return fail(fmt::format("Give the task a short label of at most {} characters.", 80));
  const std::string prompt = trim(r.prompt);
  if (prompt.empty() || utf8_length(prompt) > 16'000)
    return fail(fmt::format("The task needs a prompt of at most {} characters.", 16'000));
  const std::string acknowledgment = trim(r.acknowledgment);
  if (acknowledgment.empty() || utf8_length(acknowledgment) > 500)
    return fail(
        fmt::format("A background task needs one short acknowledgment for the user, at most {} characters.", 500));
  if (trim(r.conversation_id).empty()) return fail("This conversation is no longer open. Send the request again.");
  if (trim(r.run_key).empty()) return fail("The turn that scheduled this task is gone. Send the request again.");
  // Claimed last, so a refused call never uses up a run of the limit.
  if (claim)
    if (auto held = claim("task", label)) return fail(*held);

  const auto now = static_cast<std::int64_t>(now_unix_ms());
  background::BackgroundTask task;
  task.id = random_hex(16);
  task.companion_id = r.companion_id;
  task.parent_key = r.parent_key;
  task.conversation_id = r.conversation_id;
  task.child_key = r.child_key;
  task.title = label;
  task.prompt = prompt;
  task.acknowledgment = acknowledgment;
  task.agent = r.agent;
  task.status = "scheduled";
  task.ack_run_id = r.run_key;
  task.created_at = now;
  task.updated_at = now;
  auto inserted = app.starts->tasks().use([&](Db& db) { return background::insert_background_task(db, task); });
  if (!inserted) return std::move(inserted).error();
  // Done before the run request is stored, so the mark is in place by the time there is something
  // to run.
  inherit_outside_content_mark(app, r.run_key, task.id);

  // Moves the engine, tools, instructions and session id out of `r`; code after this point must
  // not read those fields.
  PreparedChild prepared{std::move(r.engine), std::move(r.tools), std::move(r.system_text), std::move(r.api_session_id),
                         r.shared_memory_allowed};
  app.starts->store_run_request(
      task.id, chat::background_run_request_with(
                   app, task.id,
                   [&app, prepared = std::move(prepared)](const background::BackgroundTask& running,
                                                          std::shared_ptr<StopSignal> stop) {
                     // `prepared` is copied into the coroutine on each call, so the run owns its
                     // data after this lambda returns. `app` is only referenced and must outlive
                     // the run.
                     return run_child_task(app, prepared, running, std::move(stop));
                   }));
  // The turn that scheduled it ties the work to its stored answer.
  if (app.background_registries != nullptr)
    app.background_registries->handoffs.put(task.id, background::HandoffRun{task.parent_key, true, std::nullopt});
  append_app_log(fmt::format("ui  background task scheduled {} ({}): {}", task.id, task.companion_id, task.title));
  return ScheduledTask{task.id, task.child_key, acknowledgment};
}

// Gives the child the same runner as a scheduled task. The request is only returned, so storing or
// starting it is up to the caller, and the task id should belong to an existing task.
background::RunRequest prepared_child_run_request(chat::ChatApp& app, const std::string& task_id,
                                                  PreparedChildRun run) {
  PreparedChild prepared{std::move(run.engine), std::move(run.tools), std::move(run.system_text),
                         std::move(run.api_session_id), run.shared_memory_allowed};
  return chat::background_run_request_with(
      app, task_id,
      [&app, prepared = std::move(prepared)](const background::BackgroundTask& running, std::shared_ptr<StopSignal> stop) {
        return run_child_task(app, prepared, running, std::move(stop));
      });
}

// `tools` should be the list the run will really get, since the instructions are built from it. If
// the companion cannot be loaded, the prompt is still returned, with an empty persona at its end.
std::string build_subagent_prompt(chat::ChatApp& app, std::string_view kind, const tools::ToolList& tools,
                                  std::string_view companion_id) {
  auto companion = load_companion(*app.companion_store, companion_id, companion_settings(app.shared->settings()));
  const std::string persona = companion ? chat::companion_persona_prompt(*companion, true) : std::string();
  return fmt::format(
      "{}\n\nYour final message is shown to the user as this companion's own reply: write it in the companion's voice "
      "and in the language of the task, not as a report to a caller.\n\n{}\n\nThe companion:\n{}",
      subagent_system_prompt(kind, tools), trim(chat::humanizer_short_form()), persona);
}

// The child keeps its session key as the task's thread, so the background run continues where the
// finished steps are recorded. Every refusal, including one from scheduling, comes back as a stop
// result for that session.
std::string move_subagent_to_background(chat::ChatApp& app, const MoveRequest& m, const ClaimRun& claim) {
  // Only a companion's main conversation qualifies. A key such as `b1:conversation#peer:a7` has
  // more text after the suffix and is refused.
  if (!m.parent_key.ends_with(kConversationSuffix))
    return background_stop_result(m.session_key, "Background tasks are not available in this conversation.");
  auto conversation = chat::current_conversation_id(*app.chat, m.parent_key);
  // Two cases in one: the lookup itself failed, or it worked and found no current conversation.
  if (!conversation || !*conversation)
    return background_stop_result(m.session_key, "This conversation is no longer open.");
  // The suffix was checked above, so the subtraction cannot wrap: `c3:conversation` has 15
  // characters, less 13 leaves `c3`.
  const std::string companion_id = m.parent_key.substr(0, m.parent_key.size() - kConversationSuffix.size());
  // A moved child keeps no connectors; one that does more than read drives the bot's own devices.
  tools::ToolList tools;
  // Without parent tools the list stays empty, and the child goes on with none.
  if (m.parent_tools != nullptr) {
    tools = background::tool_definitions_for_run(*m.parent_tools, m.read_only, false);
    if (!m.read_only) background::add_bot_device_tools(*m.parent_tools, tools);
  }
  BackgroundTaskRequest r;
  r.companion_id = companion_id;
  r.parent_key = m.parent_key;
  r.conversation_id = **conversation;
  r.child_key = m.session_key;
  r.label = m.description;
  // The fixed words take 112 characters, so with the task cut to 15,800 the whole stays under the
  // 16,000 that scheduling accepts.
  r.prompt = fmt::format(
      "You were moved to the background. Keep going from where you stopped and do not repeat finished steps. The "
      "task: {}",
      cut_chars(m.prompt, 15'800));
  // Scheduling refuses an empty acknowledgment, so a moved task brings a fixed one.
  r.acknowledgment = "Continuing in the background.";
  r.agent = m.kind;
  r.run_key = m.run_key;
  r.shared_memory_allowed = m.shared_memory_allowed;
  r.engine = m.engine;
  // Has to follow the tool selection above, so the instructions describe the reduced list and not
  // the parent's.
  r.system_text = build_subagent_prompt(app, m.kind, tools, companion_id);
  r.tools = tools;
  r.api_session_id = m.api_session_id;
  // Exactly 45 seconds already counts as long: 50 gives `long_running`, 10 gives `person_wrote`.
  // The reason is reported in the log and the result; it does not change how the task is
  // scheduled.
  const std::string_view reason = m.elapsed >= std::chrono::seconds(45) ? "long_running" : "person_wrote";
  auto scheduled = schedule_background_task(app, std::move(r), claim);
  if (!scheduled) return background_stop_result(m.session_key, scheduled.error().message);
  append_app_log(fmt::format("ui  subagent moved to the background ({}): {}", reason, scheduled->task_id));
  OrderedJson o = OrderedJson::object();
  o["status"] = "moved_to_background";
  o["task_id"] = scheduled->task_id;
  o["session_id"] = scheduled->child_key;
  o["reason"] = reason;
  o["note"] =
      "This task keeps running and its report arrives later as a message. Do not wait for it or repeat its work. "
      "Answer the person now.";
  return o.dump();
}

}  // namespace qv::companion_runs
