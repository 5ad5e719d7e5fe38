/*
 * Decides what becomes of a message the person sends: answered at once, delegated to background
 * tasks, steered into the running turn, or queued. The checks run in a fixed order, and an attempt
 * to delegate that fails falls through to steering or queueing, so the message still has a place
 * to go. Whether the conversation is busy is read once near the start and drives the later
 * branches. Work on the stores runs on the blocking pool while the coroutine waits. The small
 * parsers and text checks above the main function serve its branches.
 */
#include "app/chat/submit.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/chat/chat.h"
#include "app/background/commands.h"
#include "app/background/conversation_work.h"
#include "app/background/start_queue.h"
#include "app/background/task_control.h"
#include "app/chat/chat_context.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/chat/ports.h"
#include "app/chat/thread_store.h"
#include "app/chat/loop_parts.h"
#include "app/chat/messages.h"
#include "app/chat/quick_line.h"
#include "app/chat/run_guard.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn_queue.h"
#include "app/companions/companions.h"
#include "app/companions/mentions.h"
#include "app/companions/settings_view.h"
#include "app/coding/processes.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/settings.h"

namespace qv::chat {

namespace {

constexpr std::string_view kOnlyIslandAndWorkspaceText = "Only the island and the workspace can run a conversation.";

// The object check comes first because `value` throws on other JSON types. A context without
// "kind" compares as null and is no GIF.
bool context_is_gif(const std::optional<Json>& context) {
  return context && context->is_object() && context->value("kind", Json()) == "gif";
}

// The text of the thread's latest real message of the person: the request that runs, not
// the prompt a goal wrote for its next step.
std::string latest_user_text(Chat& chat, std::string_view thread_key) {
  // Stays empty if the history cannot be read, and the caller then routes with an empty running
  // request.
  std::string latest;
  (void)read_thread_messages(chat, thread_key,
                             [&](const std::vector<StoredMessage>& messages) { latest = latest_user_text_of(messages); });
  return latest;
}

// The task controls with their events going to the program's sink; none without them.
std::optional<background::TaskControlServices> task_controls(ChatApp& app) {
  // Checks the events too, since the services are bound to that sink and it is dereferenced below.
  if (app.task_controls == nullptr || !app.task_controls->ready() || app.events == nullptr) return std::nullopt;
  return app.task_controls->services(*app.events);
}

// A control word on the conversation's own tasks (not a routine's) that are still in hand:
// stop cancels them all, pause the running and queued ones, continue the paused ones.
std::size_t apply_control_word_to_tasks(ChatApp& app, std::string_view conversation_id, std::uint8_t word) {
  if (app.starts == nullptr) return 0;
  auto rows = background::conversation_work_in_hand(app.starts->tasks(), conversation_id);
  if (!rows) return 0;
  // A stop cancels through the app and needs no controls, so it still works where pause and
  // continue are unavailable.
  const auto controls = word == kShortStop ? std::nullopt : task_controls(app);
  // Counts the tasks that accepted the word, not those that were tried; one refusal does not end
  // the loop.
  std::size_t reached = 0;
  for (const auto& task : *rows) {
    if (word == kShortStop) {
      if (cancel_background_task(app, task.id)) ++reached;
    } else if (controls && word == kShortPause && (task.status == "running" || task.status == "queued")) {
      if (background::pause_background_task(*controls, task.id)) ++reached;
    } else if (controls && word == kShortContinue && task.status == "paused") {
      if (background::resume_background_task(*controls, task.id)) ++reached;
    }
  }
  return reached;
}

}  // namespace

// Absent parts leave their key out instead of writing null, so a reader must test for "entryId"
// and "reply".
OrderedJson chat_submit_result_json(const SubmitResult& result) {
  OrderedJson o = OrderedJson::object();
  if (result.entry_id) o["entryId"] = *result.entry_id;
  o["outcome"] = result.outcome;
  if (result.reply) o["reply"] = chat_reply_json(*result.reply);
  return o;
}

// Both ids must match in the same entry: the same companion busy in another conversation does not
// count. Entries that are not objects or lack an id are passed over.
bool has_running_turn_for(const std::vector<OrderedJson>& running, std::string_view companion_id,
                          std::string_view conversation_id) {
  const OrderedJson companion(companion_id);
  const OrderedJson conversation(conversation_id);
  for (const auto& state : running) {
    if (!state.is_object()) continue;
    auto c = state.find("companionId");
    auto v = state.find("conversationId");
    if (c != state.end() && v != state.end() && *c == companion && *v == conversation) return true;
  }
  return false;
}

// A cheap guess that decides whether a model is asked to split the message. A wrong yes costs one
// call, as the model's answer still has to pass `read_split_answer`.
bool looks_like_several_requests(std::string_view text) {
  const std::string trimmed = trim(text);
  // Besides sparing short messages, this keeps `front()` below from being called on an empty text.
  if (utf8_length(trimmed) < 24) return false;
  if (trimmed.front() == '/' || trimmed.front() == '@') return false;
  // Blanks at both ends and around separators let one search for " and " or " ; " find whole words
  // everywhere. "Buy milk;call the bank today" becomes " buy milk ; call the bank today " and
  // matches, while the "and" inside "sandwich" does not.
  std::string spaced = " ";
  for (char c : to_lower(trimmed)) {
    if (c == '\n' || c == ';')
      spaced += " ; ";
    else
      spaced += c;
  }
  spaced += ' ';
  static constexpr std::string_view kJoins[] = {" e ",    " and ",    " ; ",    " também ", " tambem ",
                                                " also ", " depois ", " then ", " além disso ", " y "};
  for (auto join : kJoins)
    if (spaced.find(join) != std::string::npos) return true;
  return false;
}

// Reads the model's split as an object with "tasks" and an optional "note". Anything that does not
// give two to four usable tasks yields nothing, and the message then stays whole.
std::optional<SplitAnswer> read_split_answer(std::string_view answer) {
  // Taking the outermost braces tolerates prose or a code fence around the JSON. The order check
  // below covers a text such as "} {", whose length would otherwise underflow.
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Json parsed = parse_json_or_discarded(answer.substr(open, close - open + 1));
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto tasks = parsed.find("tasks");
  if (tasks == parsed.end() || !tasks->is_array()) return std::nullopt;
  SplitAnswer out;
  for (const auto& t : *tasks) {
    if (!t.is_string()) continue;
    std::string task = trim(t.get<std::string>());
    if (!task.empty()) out.tasks.push_back(std::move(task));
  }
  // Counted after blank and non-string entries are dropped, so three entries with one blank still
  // make a valid split of two.
  if (out.tasks.size() < 2 || out.tasks.size() > 4) return std::nullopt;
  for (std::size_t i = 1; i < out.tasks.size(); ++i)
    if (out.tasks[i] == out.tasks[i - 1]) return std::nullopt;
  // The note is optional: a blank one or one over 240 code points is left out without giving up
  // the tasks.
  if (auto note = parsed.find("note"); note != parsed.end() && note->is_string()) {
    std::string text = trim(note->get<std::string>());
    if (!text.empty() && utf8_length(text) <= 240) out.note = std::move(text);
  }
  return out;
}

// Finds the task whose result the person replied to; empty when the message is unknown or carries
// no task result.
std::optional<std::string> background_task_for_reply(Chat& chat, std::string_view thread_key,
                                                     std::string_view reply_to) {
  std::optional<std::string> task;
  (void)read_thread_messages(chat, thread_key, [&](const std::vector<StoredMessage>& messages) {
    for (const auto& m : messages) {
      // Compared as optionals, so a message without an id cannot match, even if `reply_to` is
      // empty.
      if (meta_text(m, "quonvelli_message_id") != std::optional<std::string>(std::string(reply_to))) continue;
      auto marker = m.find("quonvelli_background_task");
      if (marker == m.end() || !marker->is_object()) return;
      auto result = marker->find("result");
      auto id = marker->find("id");
      // The marker alone is not enough: "result" must be the literal true. A reply to a marked
      // message that is not a result is handled as ordinary chat.
      if (result == marker->end() || *result != true || id == marker->end() || !id->is_string()) return;
      task = id->get<std::string>();
      return;
    }
  });
  return task;
}

// The order of the steps matters. Checks that can refuse come first, then private messages,
// replies to task results, control words, routing of a busy conversation, splitting in an idle
// one, and last steering or queueing. `message` and the locals live in this coroutine's frame, so
// the blocking lambdas may capture them by reference as long as each is awaited before the
// function goes on.
Task<Result<SubmitResult>> chat_submit_from(std::string_view window, ChatApp& app, ChatMessage message) {
  if (window != "island" && window != "workspace") co_return fail(std::string(kOnlyIslandAndWorkspaceText));
  const std::string text = trim(message.text);
  // A GIF may come without words; any other message needs text left after trimming.
  if (text.empty() && !context_is_gif(message.context)) co_return fail(std::string(kTypeAMessageFirst));
  // One snapshot serves the whole submission, so a settings change during the awaits below cannot
  // mix two states.
  const settings::Settings settings = app.shared->settings();
  Chat& chat = *app.chat;
  const std::string thread_key = message.companion_id + ":conversation";
  struct Opened {
    companions::Companion companion;
    std::string conversation;
  };
  // The stores wait on the disk, so this runs on the blocking pool.
  auto open = [&app, &message, &settings, &text, &chat, &thread_key]() -> Result<Opened> {
    ASSIGN_OR_RETURN(auto companion, companions::load_companion(*app.companion_store, message.companion_id,
                                                                companions::companion_settings(settings)));
    // A reference to an app or a skill the companion cannot use refuses the message before it
    // waits anywhere.
    std::vector<companions::AppConnection> connections;
    // The connections are loaded only when the text names an app, which spares ordinary messages
    // that work.
    if (app.app_connections && !companions::collect_mentions(text, "app").empty()) {
      ASSIGN_OR_RETURN(connections, app.app_connections->for_companion(companion));
    }
    // Only the error matters at this point; the context it builds is dropped. It runs with an
    // empty connection list too, so a reference is still checked when no connections were loaded.
    if (auto apps = companions::app_references_context(text, companion, connections); !apps)
      return std::move(apps).error();
    if (app.skills)
      if (auto skills = app.skills->references(text, message.companion_id); !skills) return std::move(skills).error();
    ASSIGN_OR_RETURN(auto conversation, ensure_thread_conversation(chat, thread_key));
    return Opened{std::move(companion), std::move(conversation)};
  };
  auto opened = co_await run_blocking_on(app.runtime, std::move(open));
  if (!opened) co_return std::move(opened).error();
  // Points into `opened`, which must stay unmoved until the function ends, because later lambdas
  // use both pointers.
  const companions::Companion* companion = &opened->companion;
  const std::string* conversation = &opened->conversation;

  // Either a grant sent with the message or a vault mention in its text is enough, so a typed
  // mention without a grant also stays out of the queue.
  const bool is_private =
      message.vault_grant.has_value() || !companions::collect_mentions(text, "vault").empty();
  const std::vector<OrderedJson> running = list_running_turns(*app.abort);
  // Judged once: later steps do not look again.
  const bool busy = has_running_turn_for(running, message.companion_id, *conversation);

  if (is_private) {
    // Stricter than `busy`: a turn of any companion refuses a private message, because it has to
    // run now and may not be stored to wait.
    if (!running.empty() || app.abort->busy.load() || any_turn_running(*app.abort))
      co_return fail(std::string(kPrivateCannotWait));
    // The copy goes out as a plain message of the person: trimmed text, no conversation id from
    // the caller and no goal mark.
    ChatMessage now = message;
    now.text = text;
    now.conversation_id.reset();
    now.goal_internal = false;
    auto reply = co_await answer_chat_message(app, std::move(now), *app.abort);
    if (!reply) co_return std::move(reply).error();
    // Messages may have been queued while this answer ran, so the queue gets a pass now that it is
    // over.
    start_turn_queue_worker_once(app);
    co_return SubmitResult{"answered", std::nullopt, std::move(*reply)};
  }

  QueuedTurn turn;
  turn.companion_id = message.companion_id;
  turn.text = text;
  turn.conversation_id = *conversation;
  turn.reply_to = message.reply_to;
  turn.voice_language = message.voice_language;
  // The queue keeps the record in its stored form, "kind" first.
  if (message.context)
    if (auto record = read_chat_context(*message.context)) turn.context = chat_context_to_json(*record);
  // Taken before the routing and splitting calls below, so the time they need does not shift when
  // the message was composed.
  turn.composed_at_ms = now_unix_ms();

  // A reply that carries a context skips this, since restarting a task takes over only the text
  // and the context would be lost.
  if (message.reply_to && !message.context) {
    // A reply to a task's result continues the task; the history and the task store wait on the disk.
    auto continue_task = [&app, &chat, &thread_key, &message, &text, &settings] {
      auto task_id = background_task_for_reply(chat, thread_key, *message.reply_to);
      if (!task_id) return false;
      // Starts as a failure, so missing task controls take the same path as a failed restart: a
      // log line, then an ordinary answer in the chat.
      Result<background::BackgroundTask> restarted = fail("Background tasks cannot run in this version of Quonvelli.");
      if (auto controls = task_controls(app)) restarted = background::restart_background_task(*controls, *task_id, text);
      if (!restarted) {
        log_line("ui  a reply could not continue its task, answering in the chat: {}", restarted.error().message);
        return false;
      }
      // The notice names the conversation of the restarted task, which comes from the task and not
      // from the thread opened above.
      write_task_notice(chat, thread_key, restarted->conversation_id, *restarted, text, NoticeKind::continued,
                        settings.app_language);
      log_line("ui  a reply continued background task {}", *task_id);
      return true;
    };
    const bool continued = co_await run_blocking_on(app.runtime, std::move(continue_task));
    if (continued) {
      emit_chat_history_changed(app.events, thread_key);
      co_return SubmitResult{"delegated", std::nullopt, std::nullopt};
    }
  }

  // A control word acts on the background tasks first, whether or not a turn is running, and does
  // not end the submission. "stop" cancels the tasks and then still goes on to be steered or
  // queued, but it skips routing, splitting and the quick line, which are for ordinary text.
  const std::uint8_t word = classify_short_command(text);
  if (word == kShortStop || word == kShortPause || word == kShortContinue) {
    auto apply_word = [&app, conversation, word] { return apply_control_word_to_tasks(app, *conversation, word); };
    const std::size_t reached = co_await run_blocking_on(app.runtime, std::move(apply_word));
    if (reached > 0) log_line("ui  a control word reached {} background task(s)", reached);
  }
  // Processes of the conversation are stopped only when a turn is running in it; in an idle one a
  // stop reaches just the background tasks.
  if (word == kShortStop && busy) {
    auto stop_processes = [conversation] { return coding::coding_processes().stop_conversation(*conversation); };
    (void)co_await run_blocking_on(app.runtime, std::move(stop_processes));
  }

  // A text that starts with "@" is not routed and goes straight to the running turn.
  if (busy && word == kShortNone && !text.starts_with("@")) {
    std::optional<std::string> answer;
    if (app.busy_router) {
      auto read_latest = [&chat, &thread_key] { return latest_user_text(chat, thread_key); };
      std::string running = co_await run_blocking_on(app.runtime, std::move(read_latest));
      // A copy, because the route call takes its text over and `text` is needed again for the
      // task, the notice or the steering.
      std::string fresh = text;
      answer = co_await app.busy_router->route(std::move(running), std::move(fresh));
    }
    // Only this exact answer starts a parallel task. With no router, no answer or any other word
    // the message steers the running turn.
    if (answer == std::optional<std::string>("independent")) {
      // Starting the task and writing its notice wait on the stores.
      auto start_parallel = [&app, &message, &text, &chat, &thread_key, conversation, &settings] {
        auto task = run_parallel_conversation_turn(app, message.companion_id, text, parallel_task_note(),
                                                   kStartedInParallel);
        if (task)
          write_task_notice(chat, thread_key, *conversation, *task, text, NoticeKind::parallel, settings.app_language);
        return task;
      };
      // A task that cannot start returns its error here, and the message then goes on to steering.
      auto task = co_await run_blocking_on(app.runtime, std::move(start_parallel));
      if (task) {
        emit_chat_history_changed(app.events, thread_key);
        log_line("ui  an independent request ran in parallel ({})", task->id);
        co_return SubmitResult{"delegated", std::nullopt, std::nullopt};
      }
      log_line("ui  a parallel request could not start, steering instead: {}", task.error().message);
    }
  }

  // Splitting is for plain messages in an idle conversation. A context or a reply belongs to the
  // message as a whole and could not be shared out among tasks. The text check stands last and
  // spares a model call for simple requests.
  if (!busy && word == kShortNone && !message.context && !message.reply_to && looks_like_several_requests(text)) {
    auto engine = providers::resolve_companion_engine(
        providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
        providers::commands::provider_settings(settings));
    // Without a usable engine, or when the model gives no split, the message is queued whole
    // below.
    if (engine) {
      auto split = co_await split_message(app, *engine, text);
      if (split) {
        auto start_split = [&app, &message, &split, &text, &chat, &thread_key, &settings] {
          // Returns the tasks that did start. The notice is written for those, and if there are
          // none the message falls through to the queue.
          auto started = start_split_tasks(app, message.companion_id, *split, text);
          if (!started.empty())
            write_split_notice(chat, thread_key, started.front().conversation_id, started, text, split->note,
                               settings.app_language);
          return started;
        };
        auto started = co_await run_blocking_on(app.runtime, std::move(start_split));
        if (!started.empty()) {
          emit_chat_history_changed(app.events, thread_key);
          log_line("ui  a message was split into {} parallel tasks", started.size());
          co_return SubmitResult{"delegated", std::nullopt, std::nullopt};
        }
      }
    }
  }

  if (busy) {
    // The message enters the queue even though the running turn should take it, so it is not lost
    // if that turn ends first.
    const std::string id = chat.queue.enqueue(turn);
    // Found again by id: another submit may have changed the queue in between. Marked before
    // the text is handed over: the running turn may take it at once and mark it accepted.
    chat.queue.set_state(id, QueuedTurnState::steered);
    // The entry's id travels with the text, which lets the running turn mark the right entry as
    // accepted.
    chat.threads.put_waiting_text(message.companion_id, WaitingText{id, text, now_unix_ms()});
    emit_chat_queue_changed(chat.queue, *app.events);
    // Control words get no quick line. The line is an extra: without an engine the message is
    // steered all the same.
    if (word == kShortNone) {
      auto engine = providers::resolve_companion_engine(
          providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
          providers::commands::provider_settings(settings));
      if (engine) {
        // The line is written from the thread and the task store, read on the blocking pool.
        auto quick = [&app, &engine, &thread_key, companion, &text, &id] {
          start_quick_line(app, std::move(*engine), thread_key, companion_persona_prompt(*companion, true), text, id);
        };
        co_await run_blocking_on(app.runtime, std::move(quick));
      }
    }
    log_line("ui  a composed turn steered the running one ({})", id);
    // The turn may have ended between the busy snapshot and the steer; a pass gives the
    // entry back to the queue then, and leaves it alone while the turn still runs.
    start_turn_queue_worker_once(app);
    co_return SubmitResult{"steered", id, std::nullopt};
  }

  // The ordinary path for an idle conversation: the caller gets the entry's id at once, and the
  // answer comes from the queue worker, not from this call.
  const std::string id = chat.queue.enqueue(std::move(turn));
  emit_chat_queue_changed(chat.queue, *app.events);
  start_turn_queue_worker_once(app);
  co_return SubmitResult{"queued", id, std::nullopt};
}

}  // namespace qv::chat
