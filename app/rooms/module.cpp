/*
 * Ties room and group runs to the rest of the program. `install` puts one RunState under
 * management, registers the two send commands, and publishes two objects through which chat turns
 * look up a thread's owner in that same RunState. A command checks who calls, fills a request,
 * bundles its helpers with `run_services` and awaits the run. The run reaches back through
 * ProgramRunHost, which claims against the autonomy limit, starts the reflection afterwards and
 * asks a coding agent for decisions. RoomLines can post only after the start step has handed it
 * the event sink.
 */
#include "app/rooms/module.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/async/runtime.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/chat_context.h"
#include "app/chat/commands.h"
#include "app/chat/ports.h"
#include "app/chat/reaction_tool.h"
#include "app/chat/run_guard.h"
#include "app/checkins/reflection.h"
#include "app/coding/cli_routing.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/companions/store.h"
#include "app/core/log.h"
#include "app/decision/engine.h"
#include "app/decision/options.h"
#include "app/extension/modules.h"
#include "app/async/blocking.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/rooms/records.h"
#include "app/rooms/run_state.h"
#include "app/rooms/runs.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"

namespace qv::rooms {

namespace {

// The reflecting companion's answer through its own engine; a command-line engine answers
// the schema through the first installed coding agent.
Task<Result<std::string>> ask_companion(chat::ChatApp* app, std::string companion_id, std::string system,
                                        std::string user) {
  // One copy of the settings is taken up front, so the companion lookup and the engine choice
  // below work from the same values even if the settings change while this coroutine is suspended.
  const settings::Settings settings = app->shared != nullptr ? app->shared->load() : settings::load_settings();
  // `companion_id` and `settings` are captured by reference. Both live in the coroutine's frame,
  // which stays in place across the await below, so the blocking work can read them without
  // copies. Starting this read without awaiting it would leave the references dangling.
  auto read = [app, &companion_id, &settings] {
    return companions::load_companion(*app->companion_store, companion_id, companions::companion_settings(settings));
  };
  auto companion = co_await run_blocking_on(app->runtime, std::move(read));
  if (!companion) co_return std::move(companion).error();
  auto engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
      providers::commands::provider_settings(settings));
  if (!engine) co_return std::move(engine).error();
  // A command-line engine needs the runtime and a model provider needs `io`. Whichever is missing,
  // the caller gets the same "gave no answer" error carrying the engine's label, so an absent
  // service reads as an ordinary failed reflection rather than a crash.
  if (providers::is_cli_engine(engine->provider)) {
    if (app->runtime == nullptr) co_return fail(fmt::format("{} gave no answer.", engine->label));
    checkins::CliDecision decide = [](std::string prompt, OrderedJson schema) {
      return coding::cli_routing_decision(prompt, schema);
    };
    auto answer = co_await checkins::ask_cli_engine(*app->runtime, std::move(decide), engine->label, std::move(system),
                                                    std::move(user));
    co_return answer;
  }
  if (app->io == nullptr) co_return fail(fmt::format("{} gave no answer.", engine->label));
  auto generated = co_await providers::model_generate(*app->io, std::chrono::seconds(180), *engine, std::move(system),
                                                      std::move(user), "reflection", 4'096);
  if (!generated) co_return std::move(generated).error();
  co_return std::move(generated->reply_text);
}

// The live settings, the companions store, the autonomy limit (none: nothing counts the run),
// the chat path's companion and the windows.
class ProgramReflection final : public checkins::ReflectionHost {
 public:
  ProgramReflection(approvals::ControlState* control, chat::ChatApp& app) : control_(control), app_(&app) {}
  // Both conditions must hold: the room reflection setting is on and the program is not paused.
  // With the setting on and `paused_all` set, the result is false.
  bool enabled() const override {
    return app_->shared->load().room_reflection && !app_->shared->settings().paused_all;
  }
  Result<LentDb> open_marks() const override { return app_->companion_store->lend(); }
  // The result reads the other way round from a success flag: nullopt means go ahead, and a text
  // is the reason for the refusal. With no control state nothing is counted and the answer is to
  // go ahead.
  std::optional<std::string> claim(std::string_view label, std::string_view detail) const override {
    if (control_ == nullptr) return std::nullopt;
    auto claimed = control_->autonomy.claim(label, detail, app_->shared->settings().autonomy_limit, app_->events);
    if (claimed) return std::nullopt;
    return claimed.error().message;
  }
  // Not a coroutine itself: it hands the strings and the app pointer to `ask_companion`, whose
  // frame owns the strings. The returned task therefore keeps no pointer to this host.
  Task<Result<std::string>> ask(std::string companion_id, std::string system, std::string user) const override {
    return ask_companion(app_, std::move(companion_id), std::move(system), std::move(user));
  }
  void wiki_changed(std::int64_t pending) const override {
    if (app_->events != nullptr) app_->events->emit_all("wiki-changed", pending);
  }

 private:
  approvals::ControlState* control_;
  chat::ChatApp* app_;  // the commands' services live until exit
};

// The control state is looked up with `find` and may be null, which `claim` above accepts. The
// host keeps a pointer to `app`, so `app` has to outlive the services returned here.
checkins::ReflectionServices reflection_services(ipc::StateRegistry& state, chat::ChatApp& app) {
  checkins::ReflectionServices s;
  s.host = std::make_shared<ProgramReflection>(state.find<approvals::ControlState>(), app);
  s.runtime = app.runtime;
  return s;
}

// The person's lines are "Person" to the reflector; system lines are left out.
std::string transcript_label(std::string_view kind, const std::string& name) {
  return kind == "user" ? std::string("Person") : name;
}

// A room's reflection reads its top-level messages, whatever thread the run answered in, and
// the room's first member reflects.
void reflect_on_room(const companions::CompanionsStore& store, const RunState& runs, const checkins::ReflectionServices& services,
                     std::string_view id, const companions::CompanionSettings& settings) {
  auto room = load_room(store, id, settings, runs);
  // The check for members also protects the `front()` call below, which is undefined on an empty
  // list.
  if (!room || room->members.empty()) return;
  auto messages = list_room_messages(store, id, std::nullopt);
  std::vector<checkins::TranscriptLine> lines;
  // If the messages cannot be read, `lines` stays empty and the reflection call below is still
  // made, with no lines. The group version returns early in that case.
  if (messages)
    for (const auto& m : *messages) {
      if (m.author_kind == "system") continue;
      lines.push_back({transcript_label(m.author_kind, m.author_name), m.text, m.created_at});
    }
  checkins::reflect_after_room_run(services, "room", room->id, room->name, room->members.front().companion_id,
                                   std::move(lines));
}

// A group with a lead reflects through its lead.
void reflect_on_group(const companions::CompanionsStore& store, const checkins::ReflectionServices& services, std::string_view id,
                      const companions::CompanionSettings& settings) {
  auto group = load_companion_group(store, id, settings);
  if (!group) return;
  // The lead is the one who reflects, so a group without a lead ends here and nothing is read or
  // started.
  const auto lead = find_group_lead(*group);
  if (!lead) return;
  auto messages = list_group_messages(store, id, 200);
  if (!messages) return;
  // The transcript has to run in ascending `created_at`, so the order is set here instead of
  // relying on the one the list came in. std::sort is not stable: messages with equal times may
  // land in either order.
  std::sort(messages->begin(), messages->end(),
            [](const GroupMessage& a, const GroupMessage& b) { return a.created_at < b.created_at; });
  std::vector<checkins::TranscriptLine> lines;
  for (const auto& m : *messages) {
    if (m.speaker_kind == "system") continue;
    lines.push_back({transcript_label(m.speaker_kind, m.speaker_name), m.text, m.created_at});
  }
  checkins::reflect_after_room_run(services, "group", group->id, group->name, *lead, std::move(lines));
}

constexpr std::string_view kWorkspace = "workspace";

// The closure owns the prompt and the schema, so the blocking thread reads nothing that belongs to
// the caller. `runtime` must not be null; `cli_decision` checks that before calling.
Task<std::optional<OrderedJson>> cli_answer(AsyncRuntime* runtime, std::string prompt, OrderedJson schema) {
  auto decide = [prompt = std::move(prompt), schema = std::move(schema)] {
    return coding::cli_routing_decision(prompt, schema);
  };
  auto answer = co_await runtime->run_blocking(std::move(decide));
  co_return answer;
}

// The autonomy limit (none: nothing counts the run), the reflection after a run and the
// installed coding-agent programs (none without a runtime).
class ProgramRunHost final : public RunHost {
 public:
  ProgramRunHost(ipc::StateRegistry& state, chat::ChatApp& app, const RunState& runs)
      : control_(state.find<approvals::ControlState>()),
        app_(&app),
        runs_(&runs),
        reflection_(reflection_services(state, app)) {}

  // Follows the same convention as the reflection host: nullopt lets the run go on, a text refuses
  // it. Claims made here and there go to the same autonomy object under the same limit, so runs
  // and reflections draw on one allowance.
  std::optional<std::string> claim(std::string_view kind, std::string_view label) const override {
    if (control_ == nullptr) return std::nullopt;
    auto claimed = control_->autonomy.claim(kind, label, app_->shared->settings().autonomy_limit, app_->events);
    if (claimed) return std::nullopt;
    return claimed.error().message;
  }
  // Any kind other than "group" takes the room path. The last argument is left unnamed because a
  // room reflection does not depend on the thread. Nothing is returned, so a room or group that
  // fails to load simply gets no reflection.
  void after_run(std::string_view kind, std::string_view id, const std::optional<std::string>&) const override {
    const auto settings = companions::companion_settings(app_->shared->settings());
    if (!reflection_.host->enabled()) return;
    if (kind == "group") reflect_on_group(*app_->companion_store, reflection_, id, settings);
    else reflect_on_room(*app_->companion_store, *runs_, reflection_, id, settings);
  }
  // A plain function that picks one of two coroutines. The caller awaits a Task in either case, so
  // without a runtime it gets one that yields nullopt rather than no task at all.
  Task<std::optional<OrderedJson>> cli_decision(std::string prompt, OrderedJson schema) const override {
    if (app_->runtime == nullptr) return no_answer();
    return cli_answer(app_->runtime, std::move(prompt), std::move(schema));
  }

 private:
  static Task<std::optional<OrderedJson>> no_answer() { co_return std::nullopt; }

  approvals::ControlState* control_;
  chat::ChatApp* app_;  // the commands' services live until exit
  const RunState* runs_;
  const checkins::ReflectionServices reflection_;
};

// Built anew for each send, so each run has its own host, while `app`, `runs` and the decision
// engine are shared. Those are passed as plain pointers and must stay alive for the whole run.
RunServices run_services(const ipc::Caller& caller, chat::ChatApp& app, RunState& runs) {
  RunServices s;
  s.app = &app;
  s.runs = &runs;
  s.host = std::make_shared<ProgramRunHost>(caller.state(), app, runs);
  s.decision = caller.state().find<decision::DecisionEngine>();
  // The reactions belong to the registry. Aliasing an empty shared_ptr gives a pointer that tests
  // as set but owns nothing, so dropping the last copy does not delete them. An ordinary
  // shared_ptr made from this raw pointer would destroy them when the run ended. If none are
  // registered, the field keeps its default.
  if (auto* reactions = caller.state().find<chat::RoomReactions>())
    s.reactions = std::shared_ptr<chat::RoomReactions>(std::shared_ptr<void>(), reactions);
  return s;
}

void register_send_commands(ipc::CommandRegistry& r) {
  // The argument names stand in the same order as the handler's parameters after `runs`: "roomId"
  // for `room_id`, down to "context" for `context`. Keep both lists in step when adding an
  // argument.
  r.async("room_send", {"roomId", "prompt", "parentId", "mentionIds", "context"},
          [](const ipc::Caller& caller, chat::ChatCommandsState& commands, settings::Shared& shared, chat::Chat& chat,
             chat::ChatAbort& abort, providers::commands::ProvidersCommandsState& providers, RunState& runs,
             std::string room_id,
             std::string prompt, std::optional<std::string> parent_id,
             std::optional<std::vector<std::string>> mention_ids,
             std::optional<Json> context) -> Task<Result<OrderedJson>> {
            // Checked before anything else, so a call from another window neither reads its
            // arguments nor marks the person as acting.
            if (caller.label() != kWorkspace) co_return fail("Only the Workspace can post in a room.");
            // The attachment is an argument like any other: one that does not read refuses the
            // call before anything is stored or run.
            auto record = chat::read_context_argument(context);
            if (!record) co_return fail(ipc::invalid_argument_error("room_send", "context", record.error().message));
            chat::ChatApp& app = commands.app(caller, shared, chat, abort, providers);
            // Comes after the refusals above, so a rejected call does not count as the person
            // acting, and before the run, so the act is noted however long the turn takes.
            if (app.person_acts) app.person_acts->acted();
            RoomSend request;
            request.room_id = std::move(room_id);
            request.prompt = std::move(prompt);
            request.parent_id = std::move(parent_id);
            request.mention_ids = std::move(mention_ids);
            // There are two layers here: the Result was checked above, but the optional inside it
            // may still be empty, and then the request keeps its default context.
            if (*record) request.context = Json(chat::chat_context_to_json(**record));
            auto services = run_services(caller, app, runs);
            // The run is awaited, not detached: the command answers only once the turn has
            // finished, and the run's own result or error becomes the reply.
            co_return co_await run_room_turn(std::move(services), std::move(request));
          });
  r.async("companion_group_send", {"groupId", "prompt", "deep", "replyTo"},
          [](const ipc::Caller& caller, chat::ChatCommandsState& commands, settings::Shared& shared, chat::Chat& chat,
             chat::ChatAbort& abort, providers::commands::ProvidersCommandsState& providers, RunState& runs,
             std::string group_id,
             std::string prompt, std::optional<bool> deep,
             std::optional<std::string> reply_to) -> Task<Result<OrderedJson>> {
            if (caller.label() != kWorkspace) co_return fail("Only the Workspace can start a group discussion.");
            chat::ChatApp& app = commands.app(caller, shared, chat, abort, providers);
            if (app.person_acts) app.person_acts->acted();
            GroupSend request;
            request.group_id = std::move(group_id);
            request.prompt = std::move(prompt);
            // A call that leaves out "deep" counts as false.
            request.deep = deep.value_or(false);
            request.reply_to = std::move(reply_to);
            auto services = run_services(caller, app, runs);
            co_return co_await run_companion_group(std::move(services), std::move(request));
          });
}

// A room turn says its first line in the room of its registration, as the companion's
// message. Until the start step gives it the windows' sink, which it writes once before any
// turn runs, no room turn says one.
class RoomLines final : public chat::RoomFirstLines {
 public:
  RoomLines(const companions::CompanionsStore& store, const settings::Shared& shared, const RunState& runs)
      : store_(&store), shared_(&shared), runs_(&runs) {}
  void started(ipc::EventSink* events) { events_ = events; }

  // Returns an empty function when there is no sink yet, when the thread is not registered, or
  // when it belongs to a group or a channel. Callers must test the result first, because calling
  // an empty std::function throws.
  std::function<void(const std::string& line)> poster(std::string_view thread_key) const override {
    if (events_ == nullptr) return {};
    auto turn = runs_->registered_thread(thread_key);
    if (!turn || turn->kind != ThreadKind::room) return {};
    // The closure keeps its own ThreadInfo, so the line can still be posted after the thread has
    // left the registry. It also holds `this`, so it must not outlive the RoomLines object.
    return [this, turn = std::move(*turn)](const std::string& line) { post(turn, line); };
  }

 private:
  void post(const ThreadInfo& turn, const std::string& line) const {
    // The companion is loaded when the line is posted, not when the poster is made, so the message
    // carries the name held at that moment. If it cannot be loaded, the line is dropped without a
    // log entry.
    auto companion =
        companions::load_companion(*store_, turn.companion_id, companions::companion_settings(shared_->settings()));
    if (!companion) return;
    auto posted =
        post_room_message(*store_, turn.owner_id, turn.run_id, companion->id, companion->name, line, turn.parent_id);
    if (!posted) {
      log_line("ui  a room turn's first line could not be saved: {}", posted.error().message);
      return;
    }
    // The events go out only after the message is stored, so a listener that reloads the room on
    // "room-changed" can find it. A failed save returns above and announces nothing.
    emit_room_turn(*events_, *posted);
    events_->emit_all("room-changed", nullptr);
    log_line("ui  a room turn said its first line before its work");
  }

  const companions::CompanionsStore* store_;
  const settings::Shared* shared_;
  const RunState* runs_;
  ipc::EventSink* events_ = nullptr;
};

chat::SpeakerKind kind_of(ThreadKind kind) {
  // There is no default case, so a compiler that checks enum coverage can point out a new
  // ThreadKind. The return after the switch covers values outside the listed ones.
  switch (kind) {
    case ThreadKind::room: return chat::SpeakerKind::room;
    case ThreadKind::group: return chat::SpeakerKind::group;
    case ThreadKind::channel: return chat::SpeakerKind::paired_chat;
  }
  return chat::SpeakerKind::room;
}

// The registry of threads as the chat's turns read it: whom a running turn speaks for.
class RegisteredSpeakers final : public chat::ThreadSpeakers {
 public:
  explicit RegisteredSpeakers(const RunState& runs) : runs_(&runs) {}
  // Unlike `RoomLines::poster`, this answers for every kind of thread, and an unregistered key
  // gives nullopt. The fields are filled by position, so their order has to follow that of
  // chat::ThreadSpeaker.
  std::optional<chat::ThreadSpeaker> speaker(std::string_view thread_key) const override {
    auto turn = runs_->registered_thread(thread_key);
    if (!turn) return std::nullopt;
    return chat::ThreadSpeaker{kind_of(turn->kind), std::move(turn->owner_id),
                               std::move(turn->run_id), std::move(turn->companion_id), std::move(turn->message_text),
                               std::move(turn->parent_id)};
  }

 private:
  const RunState* runs_;
};

}  // namespace

void install(extension::Modules& m) {
  auto& abort = m.require<chat::ChatAbort>();
  // Created before the steps below because the stop signal, RoomLines and RegisteredSpeakers all
  // take theirs from this one object. A second RunState would leave them looking up threads that
  // no run had registered.
  auto& runs = m.manage(std::make_shared<RunState>());
  // The person's stop of every turn reaches a running group discussion too.
  abort.linked_stops.push_back(runs.group_stop_signal().get());
  register_send_commands(m.commands());
  auto lines = std::make_shared<RoomLines>(m.require<companions::CompanionsStore>(), m.require<settings::Shared>(), runs);
  m.manage<chat::RoomFirstLines>(lines);
  m.manage<chat::ThreadSpeakers>(std::make_shared<RegisteredSpeakers>(runs));
  // The step captures the same shared object that was published above, so the sink reaches the
  // very RoomLines the chat turns ask. The empty pointer it returns is a success that carries
  // nothing.
  m.at_start([lines](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    lines->started(start.events);
    return std::shared_ptr<void>();
  });
}

}  // namespace qv::rooms
