/*
 * Ties check-back watches to the chat, the background tasks, the check-ins and the connectors. The
 * pass returned by `wire_check_backs` turns a due watch into a queued background task through
 * `start_look`; the runner later hands the outcome to the `looks` callbacks, which load the watch
 * again by its id and end it through the shared end services. Those services write the closing
 * message and may raise a check-in. The pass works on the database it is given, while the `looks`
 * callbacks open their own from the routines store.
 */
#include "app/program/checkbacks_wiring.h"

#include <memory>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/checkbacks/looks.h"
#include "app/checkbacks/pass.h"
#include "app/checkbacks/record.h"
#include "app/checkbacks/tool.h"
#include "app/checkbacks/wakes.h"
#include "app/checkins/island.h"
#include "app/checkins/reply_ready.h"
#include "app/checkins/store.h"
#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversation_commands.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/companions/companions.h"
#include "app/companion_runs/commands.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/program/background_wiring.h"
#include "app/program/connector_calls_wiring.h"
#include "app/program/routines_wiring.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "app/tools/tools.h"

namespace qv::program {
namespace {

// What the runner and the pass share, kept for the program's life.
struct CheckBacksRuntime {
  checkbacks::EndServices ends;
  background::CheckBackLookServices looks;
};

// The active conversation is an optional inside a result, hence the three steps. A failed read and
// a thread with no active conversation both count as not on screen.
bool on_screen(chat::Chat& chat, std::string_view thread, std::string_view conversation_id) {
  auto current = chat.store.active_conversation(thread);
  return current && *current && **current == conversation_id;
}

void post_end_message(const AppHandle& app, chat::Chat& chat, const checkbacks::CheckBack& watch,
                      const OrderedJson& message) {
  if (!chat.store.is_open()) return;
  const std::string thread = watch.companion_id + ":conversation";
  // Settled once, before anything is stored, so the stamp and the choice of event below rest on
  // the same answer.
  const bool current = on_screen(chat, thread, watch.conversation_id);
  chat::StoredMessage stamped = chat::stamp_message_metadata(chat, thread, message, current);
  auto stored = chat::store_background_task_result(chat, thread, watch.conversation_id, stamped);
  if (!stored) {
    log_line("ui  check-back result for {} could not reach conversation {}: {}", thread, watch.conversation_id,
             stored.error().message);
    return;
  }
  // The thread held in memory shows this conversation, so it needs the message as well as the
  // store does. The push comes after the store succeeded, and so never shows a message that was
  // not kept.
  if (current) {
    chat::push_thread_message(chat, thread, std::move(stamped));
    app.events->emit_all("chat-history-changed", OrderedJson{{"companionId", watch.companion_id}});
    return;
  }
  // For a conversation that is not on screen the thread in memory is left alone and the windows
  // hear that the conversations changed. A companion that cannot be loaded still gets its event,
  // with an empty provider.
  const auto* store = app.state != nullptr ? app.state->find<companions::CompanionsStore>() : nullptr;
  if (store == nullptr) return;
  const auto* shared = app.state->find<settings::Shared>();
  auto companion = companions::load_companion(*store, watch.companion_id,
                                              companions::companion_settings(settings::current_settings(shared)));
  OrderedJson payload = OrderedJson::object();
  payload["companionId"] = watch.companion_id;
  payload["provider"] = companion ? companion->provider : std::string();
  app.events->emit_all("chat-conversations-changed", payload);
}

// The check-in of an ending, for the check-in companion's watches while check-ins are on.
void raise_end_checkin(const checkins::CheckinsStore& store, settings::Shared& shared, chat::Chat& chat,
                       const checkbacks::CheckBack& watch, std::string_view kind, std::string_view end_text,
                       std::int64_t now) {
  // One copy of the policy serves both the test and the raise, so a settings change in between
  // cannot split them.
  const settings::Policy policy = shared.settings().checkins;
  if (!policy.enabled || policy.companion_id != watch.companion_id) return;
  checkins::CheckinRequest request;
  request.companion_id = watch.companion_id;
  request.source = std::string(kind);
  request.source_id = watch.id;
  request.title = checkins::checkin_text_from_reply(std::string(end_text), watch.about);
  request.conversation_id = watch.conversation_id;
  request.due_at = now;
  // Worked out from the conversation itself, so that the check-in carries the mark when its
  // messages are private.
  request.is_private =
      checkins::conversation_has_private_messages(chat, watch.companion_id + ":conversation", watch.conversation_id);
  checkins::raise_checkin(store, policy, request, now, kind);
}

// The look of a due watch: a queued background task of its companion under the watch's
// conversation, its run prepared before the row can be seen.
Result<std::string> start_look(const AppHandle& app, chat::ChatApp& chat_app, const checkbacks::CheckBack& watch,
                               const std::string& prompt) {
  // The gates run in order: the runner exists, nothing is paused, the autonomy claim is granted,
  // the run is prepared. A refusal at any of them returns before a row or a run request exists, so
  // there is nothing to undo.
  if (chat_app.starts == nullptr || chat_app.background_runs == nullptr)
    return fail("Background tasks cannot start in this part of the program.");
  if (auto running = companion_runs::ensure_not_paused(*chat_app.shared); !running) return std::move(running).error();
  const settings::Settings settings = chat_app.shared->settings();
  // Comes after the pause test, so a paused program makes no claim. Without a `ControlState` the
  // look goes ahead with no claim.
  if (auto* control = app.state->find<approvals::ControlState>())
    if (auto claimed = control->autonomy.claim("check", watch.about, settings.autonomy_limit, app.events); !claimed)
      return std::move(claimed).error();
  ASSIGN_OR_RETURN(auto prepared, prepare_side_turn(chat_app, settings, watch.companion_id, prompt, checkbacks::kLookSystemNote));

  const std::string parent_key = watch.companion_id + ":conversation";
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  background::BackgroundTask task;
  task.id = random_hex(16);
  task.companion_id = watch.companion_id;
  task.parent_key = parent_key;
  task.conversation_id = watch.conversation_id;
  // The random tail gives repeated looks of one watch separate keys: companion "c1" and watch "w1"
  // give "c1:conversation#check:w1:" plus the random hex.
  task.child_key = fmt::format("{}#check:{}:{}", parent_key, watch.id, random_hex(16));
  // The limit covers the prefix too, whose 12 characters leave at most 68 for the watch's subject.
  task.title = cut_chars("Check-back: " + watch.about, 80);
  // The cut applies to the stored row alone; the run was prepared above from the whole prompt.
  task.prompt = cut_chars(prompt, 16'000);
  task.acknowledgment = "Looking again.";
  task.agent = "general";
  task.status = "queued";
  task.created_at = now;
  task.updated_at = now;
  // Ties the task to its watch: "w1" becomes "check:w1". `task_ended` passes this field on when
  // the task is over.
  task.routine_id = "check:" + watch.id;
  // Stored before the row is inserted, because a start pass may pick up the row as soon as it is
  // visible and must find its request.
  chat_app.starts->store_run_request(task.id, chat::background_run_request(chat_app, task.id, std::move(prepared)));
  auto inserted = chat_app.starts->tasks().use([&](Db& db) { return background::insert_background_task(db, task); });
  // With no row, nothing would ever collect the request or the run, so both are dropped here
  // before the error is returned.
  if (!inserted) {
    (void)chat_app.starts->take_run_request(task.id);
    chat_app.background_runs->forget(task.id);
    return std::move(inserted).error();
  }
  // The mark is set under the run's key before the queue is started, so the run cannot begin
  // without it.
  chat_app.chat->threads.mark_outside_content(background::background_run_key(task.id), now_unix_ms());
  background::emit_background_task_changed(*app.events, task);
  background::start_queued_background_tasks(*chat_app.starts, chat_app.starts->with_defaults({}));
  return task.id;
}

// Cancels the watches of one conversation, or of every conversation of the companion; a
// failure is logged, since the watches would otherwise go on waiting for what was deleted.
bool cancel_check_backs(const routines::RoutinesStore& store, std::string_view companion_id,
                        std::optional<std::string_view> conversation_id) {
  // A store that does not open is turned into the same result type as a failed cancel, so one
  // branch below logs both. With no `conversation_id` the cancel covers the whole companion. True
  // means the cancel went through, even when it matched no watch, as the count is not looked at.
  auto db = store.open();
  auto cancelled = db ? checkbacks::cancel_conversation_check_backs(*db, companion_id, conversation_id,
                                                                      static_cast<std::int64_t>(now_unix_ms()))
                      : Result<std::int64_t>(std::move(db).error());
  if (!cancelled) {
    log_line("ui  check-backs of {} not cancelled: {}", conversation_id.value_or(companion_id), cancelled.error().message);
    return false;
  }
  return true;
}

}  // namespace

Result<void> add_check_back_tool(ipc::StateRegistry& state, tools::ToolsState& tools_state, AsyncRuntime* runtime) {
  // Asked anew at every call, so switching the setting needs no new registration. Before the
  // shared settings are in the registry it falls back to loading them. The registry is held by
  // reference and must outlive the tool family.
  auto on = [&state] {
    auto* shared = state.find<settings::Shared>();
    return shared != nullptr ? shared->settings().check_backs : settings::load_settings().check_backs;
  };
  checkbacks::ToolServices services;
  services.runtime = runtime;
  if (auto store = routines_store(state)) services.store = std::move(store);
  // The check goes by companion, connector and operation; the input is ignored here and first
  // matters when `poll` runs.
  services.check_source = [&state](std::string_view companion_id, std::string_view connector,
                                   std::string_view operation, const OrderedJson&) {
    return check_connector_poll(state, companion_id, connector, operation);
  };
  return tools_state.families->add(checkbacks::check_back_tool_family(std::move(services), std::move(on)));
}

Result<void> manage_conversation_hooks(ipc::StateRegistry& state) {
  auto hooks = std::make_shared<chat::ConversationHooks>();
  // Both entries are looked up when a conversation is selected, so they may join the registry
  // after this hook is made.
  hooks->selected = [&state](ipc::EventSink&, std::string_view companion_id, std::string_view conversation_id) {
    auto* shared = state.find<settings::Shared>();
    const auto* checkin_store = state.find<checkins::CheckinsStore>();
    if (shared != nullptr && checkin_store != nullptr)
      checkins::expire_conversation_checkins(*checkin_store, *shared, companion_id, conversation_id);
  };
  // Unlike the lookups above, the store is fetched once, here. If it is null at this point,
  // deletions will cancel nothing for as long as the hook lives, so the routines store has to be
  // managed first.
  hooks->deleted = [store = routines_store(state)](ipc::EventSink& events, std::string_view companion_id,
                                                  std::string_view conversation_id) {
    if (store == nullptr || !cancel_check_backs(*store, companion_id, conversation_id)) return;
    checkbacks::emit_check_backs_changed(events, companion_id);
  };
  return state.manage(std::move(hooks));
}

// Takes no event sink, so the windows are not told, unlike after a deleted conversation.
void cancel_companion_check_backs(const routines::RoutinesStore& store, std::string_view companion_id) {
  (void)cancel_check_backs(store, companion_id, std::nullopt);
}

std::function<void(Db&, std::int64_t)> wire_check_backs(const AppHandle& app, std::function<void()> request_pass) {
  chat::ChatApp* chat_app = chat_app_of(app);
  auto store = routines_store(*app.state);
  // The caller gets an empty function and must test it, since calling an empty `std::function`
  // throws.
  if (chat_app == nullptr || store == nullptr) return {};
  auto runtime = std::make_shared<CheckBacksRuntime>();
  runtime->ends.events = app.events;
  runtime->ends.post_message = [app, chat = chat_app->chat](const checkbacks::CheckBack& w, const OrderedJson& m) {
    post_end_message(app, *chat, w, m);
  };
  if (const auto* checkin_store = app.state->find<checkins::CheckinsStore>())
    runtime->ends.raise_checkin = [checkin_store, shared = chat_app->shared, chat = chat_app->chat](
                                      const checkbacks::CheckBack& w, std::string_view kind, std::string_view text,
                                      std::int64_t now) {
      raise_end_checkin(*checkin_store, *shared, *chat, w, kind, text, now);
    };
  // Copied once both callbacks are set; a later change to `runtime->ends` would not reach `finish`
  // or the pass. Capturing this copy instead of `runtime` also keeps the runtime from owning
  // itself through its own callbacks.
  const checkbacks::EndServices ends = runtime->ends;
  // Three outcomes stay apart: an error when the store cannot be read, an empty optional when the
  // watch is gone, and otherwise the watch with its state.
  runtime->looks.load = [store](std::string_view id)
      -> Result<std::optional<background::CheckBackLookServices::Watch>> {
    ASSIGN_OR_RETURN(auto db, store->open());
    ASSIGN_OR_RETURN(auto watch, checkbacks::load_check_back(db, id));
    if (!watch) return std::optional<background::CheckBackLookServices::Watch>();
    return std::optional<background::CheckBackLookServices::Watch>(
        background::CheckBackLookServices::Watch{watch->id, watch->companion_id, watch->state});
  };
  runtime->looks.cancel = [store, events = app.events](const background::CheckBackLookServices::Watch& w,
                                                      std::int64_t now) {
    auto db = store->open();
    if (!db) return;
    (void)checkbacks::cancel_check_back(*db, w.companion_id, w.id, now);
    checkbacks::emit_check_backs_changed(*events, w.companion_id);
  };
  runtime->looks.finish = [store, ends](const background::CheckBackLookServices::Watch& w,
                                        const background::CheckBackLook& look, std::int64_t now) {
    auto db = store->open();
    if (!db) {
      log_line("ui  check-back look not recorded {}: {}", w.id, db.error().message);
      return;
    }
    auto watch = checkbacks::load_check_back(*db, w.id);
    checkbacks::CheckBack given;
    if (watch && *watch) given = **watch;
    else {
      given.id = w.id;
      given.companion_id = w.companion_id;
    }
    checkbacks::finish_check_back_look(ends, *db, given, look, now);
  };
  // With check-backs switched off, an ended task wakes nothing. Otherwise the task's key fields go
  // to the wake code along with `request_pass`, so a woken watch need not wait for the next
  // scheduled pass.
  runtime->looks.task_ended = [store, request_pass, shared = chat_app->shared](const background::BackgroundTask& t) {
    if (!settings::current_settings(shared).check_backs) return;
    auto db = store->open();
    if (!db) return;
    checkbacks::wake_for_ended_task({.log = {}, .request_pass = request_pass}, *db,
                                    {t.id, t.companion_id, t.title, t.status, t.routine_id},
                                    static_cast<std::int64_t>(now_unix_ms()));
  };
  // The pointer aims at `looks` but shares ownership of the whole runtime, so the callbacks live
  // as long as the chat path holds it. Set after the callbacks are filled, so the runner never
  // sees a half-filled set.
  chat_app->check_back_looks = std::shared_ptr<const background::CheckBackLookServices>(runtime, &runtime->looks);

  checkbacks::PassServices pass;
  pass.enabled = [shared = chat_app->shared] { return settings::current_settings(shared).check_backs; };
  pass.ends = ends;
  // The handle is copied, but `chat_app` is a plain pointer, so the chat path must outlive the
  // returned pass.
  pass.start_look = [app, chat_app](const checkbacks::CheckBack& w, const std::string& prompt) {
    return start_look(app, *chat_app, w, prompt);
  };
  pass.poll = [state = app.state](std::string_view companion_id, std::string_view connector,
                                  std::string_view operation, const OrderedJson& input) {
    return poll_connector(*state, companion_id, connector, operation, input);
  };
  // The services are copied into the pass, and holding `runtime` keeps the shared callbacks alive
  // with it.
  return [pass, runtime](Db& db, std::int64_t now) { checkbacks::check_back_pass(pass, db, now); };
}

}  // namespace qv::program
