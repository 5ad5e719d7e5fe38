/*
 * Carries out what recovery decides about background tasks, using the services the state registry
 * holds. For a closed task, the note goes to the place that handed the work over, or else into the
 * task's own chat, and then the windows are told. For a task to be queued again, the companion,
 * engine, key, tools and prompt are settled up front, and a function is handed back that stores
 * the request and starts the queue. The services are kept as plain pointers, so they must outlive
 * these objects, and a lookup that found nothing skips the steps that need it.
 */
#include "app/background_runs/recovery.h"

#include <string>

#include <fmt/format.h>

#include "app/background/run_tools.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/background_runs/origin_reports.h"
#include "app/background_runs/task_ports.h"
#include "app/chat/delegate.h"
#include "app/core/log.h"
#include "app/chat/background_result.h"
#include "app/chat/chat.h"
#include "app/chat/message_commands.h"
#include "app/chat/prepare.h"
#include "app/chat/turn_context.h"
#include "app/chat/thread_store.h"
#include "app/checkins/island.h"
#include "app/checkins/task_checkins.h"
#include "app/companion_runs/subagent_background.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"

namespace qv::background_runs {
namespace {

// The fields carry over under the same names, except that run_started_at comes from the task's
// started_at.
chat::BackgroundResultTask result_task(const background::BackgroundTask& task) {
  return {.id = task.id,
          .title = task.title,
          .companion_id = task.companion_id,
          .parent_key = task.parent_key,
          .conversation_id = task.conversation_id,
          .child_key = task.child_key,
          .ack_run_id = task.ack_run_id,
          .run_started_at = task.started_at};
}

// The provider the windows list the companion's conversations under; "" once it is gone.
std::string companion_provider(ipc::StateRegistry& state, std::string_view companion_id) {
  // Without live settings in the state the saved ones are loaded, so the lookup does not depend on
  // them being registered.
  auto* shared = state.find<settings::Shared>();
  const auto settings = companions::companion_settings(shared ? shared->settings() : settings::load_settings());
  const auto* store = state.find<companions::CompanionsStore>();
  if (store == nullptr) return std::string();
  auto companion = companions::load_companion(*store, companion_id, settings);
  // A companion that cannot be loaded for whatever reason gives the same "" as a missing store, so
  // the caller cannot tell the cases apart.
  return companion ? companion->provider : std::string();
}

}  // namespace

// A lookup here may find nothing; the pointers are stored untested because raise checks all three
// on each call.
TaskCheckins::TaskCheckins(ipc::StateRegistry& state)
    : services_(state.find<checkins::CheckinServices>()),
      shared_(state.find<settings::Shared>()),
      chat_(state.find<chat::Chat>()) {}

void TaskCheckins::raise(const background::BackgroundTask& task, std::string_view status) const {
  if (services_ == nullptr || shared_ == nullptr || chat_ == nullptr) return;
  checkins::raise_checkin_event(*services_, *shared_, *chat_, task, status);
}

// Without a state the pointers keep their null defaults and checkins_ stays empty, which turns the
// notes and check-ins off.
ProgramRecoveryNotes::ProgramRecoveryNotes(const extension::StartContext& program) : program_(program) {
  if (program.state == nullptr) return;
  chat_ = program.state->find<chat::Chat>();
  store_ = program.state->find<companions::CompanionsStore>();
  queue_ = program.state->find<background::StartQueue>();
  checkins_.emplace(*program.state);
}

void ProgramRecoveryNotes::post_note(const background::BackgroundTask& task, std::string_view note) const {
  // A task a room, a group or a paired chat handed over is told of there, where its report goes.
  if (queue_ != nullptr) {
    // The read has three outcomes: an error is logged and the note goes on to the chat below, a
    // found origin takes the note and ends the call, and an empty result also goes on to the chat.
    auto origin = background::stored_task_origin(queue_->tasks(), task.id);
    if (!origin)
      append_app_log(fmt::format("ui  background task {} origin not read: {}", task.id, origin.error().message));
    else if (*origin) {
      // Returning after this keeps the note from being posted a second time in the task's own
      // chat.
      deliver_origin_report(program_, **origin, task, std::string(note), {});
      return;
    }
  }
  if (chat_ == nullptr || store_ == nullptr) return;
  // The note is delivered before the events go out, so a window that reloads on one of them can
  // already find it.
  chat::deliver_background_result(*store_, *chat_, result_task(task), "interrupted", note, {});
  if (program_.events == nullptr) return;
  // program_.state needs no test here: chat_ is non-null only if the constructor found it through
  // that state.
  chat::emit_conversations_changed(*program_.events, task.companion_id,
                                   companion_provider(*program_.state, task.companion_id));
  program_.events->emit_all("chat-history-changed", Json{{"companionId", task.companion_id}});
}

void ProgramRecoveryNotes::raise_checkin(const background::BackgroundTask& task) const {
  // This test also guards the optional below: chat_ is set only on the constructor path that goes
  // on to fill checkins_.
  if (chat_ == nullptr || store_ == nullptr) return;
  checkins_->raise(task, "interrupted");
}

void ProgramRecoveryNotes::finish_routine_run(const std::optional<std::string>& routine, std::string_view status,
                                              const std::optional<std::string>& detail) const {
  if (queue_ != nullptr) background::finish_routine_run(*queue_, routine, status, detail);
}

// A false answer also changes state, because the task's hand-off and origins are dropped with it.
// Calling this merely to look at a task would lose them.
bool ChatRecoveryRuns::started_in_this_run(const background::BackgroundTask& task) const {
  if (queue_->knows(task.id)) return true;
  // The recovery closes it: any run that follows is a new one with nothing handed to it.
  forget_task_run(*registries_, task);
  return false;
}

// Whatever can be refused is checked before the function is returned, and nothing is stored or
// queued until the caller invokes it. An error therefore leaves the queue untouched.
Result<std::function<void()>> ChatRecoveryRuns::prepare_run(const background::BackgroundTask& task,
                                                            const std::string& child_key) const {
  // What the run needs is read now: a task whose companion, engine or key is gone stays
  // interrupted instead of being queued to fail.
  const settings::Settings current = app_->shared != nullptr ? app_->shared->settings() : settings::load_settings();
  if (app_->companion_store == nullptr) return fail("Background tasks cannot run in this version of Quonvelli.");
  // The companion and the engine are both resolved from the one settings snapshot, so a change
  // made meanwhile cannot mix old and new values.
  ASSIGN_OR_RETURN(auto companion, companions::load_companion(*app_->companion_store, task.companion_id,
                                                              companions::companion_settings(current)));
  ASSIGN_OR_RETURN(auto engine, providers::resolve_companion_engine(
                                    providers::CompanionEngineChoice{companion.provider, companion.model,
                                                                     companion.effort},
                                    providers::commands::provider_settings(current)));
  // The key is looked up only to prove that it can be had, and is not kept in the run. Without a
  // credential store the test is skipped and preparation goes on.
  if (app_->io != nullptr && app_->io->credentials != nullptr)
    if (auto key = providers::provider_api_key(engine, *app_->io->credentials); !key) return std::move(key).error();
  if (app_->chat == nullptr) return fail("Background tasks cannot run in this version of Quonvelli.");
  // The run's tools and instructions are settled here as well, the way a restart builds them.
  const bool read_only = task.agent == "explore";
  chat::ToolListInput in;
  // Whether connectors may be used is asked of the agent, the routine and the companion's own
  // setting together, so mcp_tools alone does not settle it.
  in.flags = chat::ToolFlags{companion.computer_use, companion.coding_tools,
                             background::background_run_may_use_connectors(task.agent, task.routine_id,
                                                                           companion.mcp_tools),
                             true};
  in.companion_id = task.companion_id;
  in.thread_key = child_key;
  in.thread_states = &app_->chat->thread_states;
  const chat::TurnToolBuilders builders = chat::turn_tool_builders(*app_);
  chat::TurnTools turn_tools = chat::build_turn_tools(in, builders);
  // The families make their offer before the definitions are taken from turn_tools below, so that
  // what they add can be part of the run.
  if (builders.families != nullptr)
    builders.families->offer(turn_tools, chat::turn_offer(in), extension::OfferPlace::reading);
  companion_runs::PreparedChildRun run;
  // Only the agent "explore" is read-only. Any other value, say "review", gives read_only false,
  // so the run also gets the bot device tools and the "general" prompt.
  run.tools = background::tool_definitions_for_run(turn_tools, read_only, in.flags.connectors);
  if (!read_only) background::add_bot_device_tools(turn_tools, run.tools);
  // The prompt is built from run.tools, so it has to come after both steps that fill the list.
  run.system_text = companion_runs::build_subagent_prompt(*app_, read_only ? "explore" : "general", run.tools,
                                                         task.companion_id);
  if (std::string session = chat::conversation_api_session_id(*app_->chat, child_key); !session.empty())
    run.api_session_id = std::move(session);
  // Shared memory goes by the parent thread, while the session id above belongs to the child
  // thread.
  run.shared_memory_allowed = chat::thread_allows_shared_memory(*app_->chat, task.parent_key);
  run.engine = std::move(engine);
  // Call the returned function at most once, since it moves the prepared run out of itself. It
  // owns its copy of the id and the run, but the app and the queue are plain pointers that must
  // still be alive when it is called.
  return std::function<void()>([app = app_, queue = queue_, id = task.id, run = std::move(run)]() mutable {
    // The request is stored first, so the start pass on the next line can find it under the task's
    // id.
    queue->store_run_request(id, companion_runs::prepared_child_run_request(*app, id, std::move(run)));
    background::start_queued_background_tasks(*queue, {});
  });
}

}  // namespace qv::background_runs
