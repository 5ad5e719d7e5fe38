/*
 * Registers the commands that post into a room and start a group discussion, and gathers the
 * services their runs need. Both commands turn away other callers than the Workspace, get the chat
 * app, report that the person acted, move their arguments into a request and hand it to the rooms
 * code with a fresh set of services. A service whose managed state is absent stays unset. The
 * services borrow the app, the run state and the decision engine, so these must outlive a run.
 */
#include "app/program/rooms_wiring.h"

#include "app/program/checkins_wiring.h"

#include <optional>
#include <string>
#include <vector>

#include "app/approvals/control.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/reaction_tool.h"
#include "app/async/runtime.h"
#include "app/chat/run_guard.h"
#include "app/coding/cli_routing.h"
#include "app/decision/engine.h"
#include "app/decision/options.h"
#include "app/ipc/commands.h"
#include "app/providers/commands/commands.h"
#include "app/rooms/run_state.h"
#include "app/rooms/runs.h"
#include "app/settings/settings.h"

namespace qv::program {

namespace {

constexpr std::string_view kWorkspace = "workspace";

// Free coroutines, so a frame never points into the lambda that started it.
Task<std::optional<std::string>> best_option(const decision::DecisionEngine* engine, std::string kind,
                                             std::vector<Json> options, std::string request) {
  auto picked = co_await decision::pick_best_option(*engine, std::move(kind), std::move(options), std::move(request));
  co_return picked;
}

Task<std::optional<OrderedJson>> cli_answer(AsyncRuntime* runtime, std::string prompt, OrderedJson schema) {
  auto decide = [prompt = std::move(prompt), schema = std::move(schema)] {
    return coding::cli_routing_decision(prompt, schema);
  };
  // The routing decision is a blocking call, so it goes through run_blocking instead of holding up
  // the thread that resumes this coroutine. The closure owns prompt and schema, as it runs apart
  // from this frame.
  auto answer = co_await runtime->run_blocking(std::move(decide));
  co_return answer;
}

// The texts and JSON come by value so that the frame owns them while it is suspended; the engine
// is only borrowed.
Task<std::optional<OrderedJson>> decision_answers(const decision::DecisionEngine* engine, std::string purpose,
                                                  OrderedJson questions, OrderedJson state) {
  auto result = co_await decision::ask_decision_model(*engine, std::move(purpose), std::move(questions), std::move(state));
  co_return result;
}

rooms::RunServices run_services(const ipc::Caller& caller, chat::ChatApp& app, rooms::RunState& runs) {
  rooms::RunServices s;
  s.app = &app;
  s.runs = &runs;
  // Without a ControlState `claim` stays empty. When set, it answers nullopt for a granted claim
  // and the refusal's sentence otherwise. The limit is read from the settings at each claim, so a
  // changed limit counts from the next claim on.
  if (auto* control = caller.state().find<approvals::ControlState>())
    s.claim = [control, shared = app.shared, events = app.events](std::string_view kind,
                                                                 std::string_view label) -> std::optional<std::string> {
      auto claimed = control->autonomy.claim(kind, label, shared->settings().autonomy_limit, events);
      if (claimed) return std::nullopt;
      return claimed.error().message;
    };
  // One engine serves both hooks, so they are either both set or both empty.
  if (const auto* engine = caller.state().find<decision::DecisionEngine>()) {
    s.pick_best_option = [engine](std::string kind, std::vector<Json> options, std::string request) {
      return best_option(engine, std::move(kind), std::move(options), std::move(request));
    };
    s.ask_decision = [engine](std::string purpose, OrderedJson questions, OrderedJson state) {
      return decision_answers(engine, std::move(purpose), std::move(questions), std::move(state));
    };
  }
  if (app.runtime != nullptr)
    s.cli_decision = [runtime = app.runtime](std::string prompt, OrderedJson schema) {
      return cli_answer(runtime, std::move(prompt), std::move(schema));
    };
  // The empty owner makes this a shared_ptr that owns nothing: letting go of it never deletes the
  // reactions, which stay with the managed state.
  if (auto* reactions = caller.state().find<chat::RoomReactions>())
    s.reactions = std::shared_ptr<chat::RoomReactions>(std::shared_ptr<void>(), reactions);
  s.after_run = reflection_after_run(caller.state(), app, runs);
  return s;
}

}  // namespace

void link_group_stop(chat::ChatAbort& abort, rooms::RunState& runs) {
  // Only a raw pointer is kept, which is why `runs` has to live longer. Linking the same pair
  // twice would list the signal twice.
  abort.linked_stops.push_back(runs.group_stop_signal().get());
}

void register_room_runs(ipc::CommandRegistry& r) {
  // The five argument names stand in the same order as the last five parameters, roomId for
  // room_id through context; the parameters before them are the caller and the program's state.
  // Keep both lists in step when adding an argument.
  r.async("room_send", {"roomId", "prompt", "parentId", "mentionIds", "context"},
          [](const ipc::Caller& caller, chat::ChatCommandsState& commands, settings::Shared& shared, chat::Chat& chat,
             chat::ChatAbort& abort, providers::commands::ProvidersCommandsState& providers, rooms::RunState& runs,
             std::string room_id,
             std::string prompt, std::optional<std::string> parent_id,
             std::optional<std::vector<std::string>> mention_ids,
             std::optional<Json> context) -> Task<Result<OrderedJson>> {
            // Checked first, so a refused call neither counts as the person acting nor builds any
            // services.
            if (caller.label() != kWorkspace) co_return fail("Only the Workspace can post in a room.");
            chat::ChatApp& app = commands.app(caller, shared, chat, abort, providers);
            // The hook is optional. It is called before the run starts, so the person's acting is
            // already noted when the run makes its claims.
            if (app.person_acted) app.person_acted();
            rooms::RoomSend request;
            request.room_id = std::move(room_id);
            request.prompt = std::move(prompt);
            request.parent_id = std::move(parent_id);
            request.mention_ids = std::move(mention_ids);
            request.context = std::move(context);
            auto services = run_services(caller, app, runs);
            co_return co_await rooms::run_room_turn(std::move(services), std::move(request));
          });
  // Here four names match the last four parameters, groupId for group_id through replyTo for
  // reply_to.
  r.async("companion_group_send", {"groupId", "prompt", "deep", "replyTo"},
          [](const ipc::Caller& caller, chat::ChatCommandsState& commands, settings::Shared& shared, chat::Chat& chat,
             chat::ChatAbort& abort, providers::commands::ProvidersCommandsState& providers, rooms::RunState& runs,
             std::string group_id,
             std::string prompt, std::optional<bool> deep,
             std::optional<std::string> reply_to) -> Task<Result<OrderedJson>> {
            if (caller.label() != kWorkspace) co_return fail("Only the Workspace can start a group discussion.");
            chat::ChatApp& app = commands.app(caller, shared, chat, abort, providers);
            if (app.person_acted) app.person_acted();
            rooms::GroupSend request;
            request.group_id = std::move(group_id);
            request.prompt = std::move(prompt);
            // A missing `deep` counts as false, while a missing replyTo is passed on as missing.
            request.deep = deep.value_or(false);
            request.reply_to = std::move(reply_to);
            auto services = run_services(caller, app, runs);
            co_return co_await rooms::run_companion_group(std::move(services), std::move(request));
          });
}

}  // namespace qv::program
