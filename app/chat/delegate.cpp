#include "app/chat/delegate.h"

#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/stop_signal.h"
#include "app/background/run_tools.h"
#include "app/background/runner.h"
#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/background_result.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/goal_pause.h"
#include "app/chat/messages.h"
#include "app/chat/messages_window.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/ports.h"
#include "app/chat/prepare.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn_queue.h"
#include "app/companions/companions.h"
#include "app/companions/peer_messages.h"
#include "app/ipc/events.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/settings.h"

namespace qv::chat {

namespace {

bool portuguese(std::string_view language) { return language.size() >= 2 && language.starts_with("pt"); }

// Stores one message of a notice into the conversation, and into the live history when the
// conversation is the one on screen and the store added it.
void store_notice_message(Chat& chat, std::string_view thread_key, std::string_view conversation_id, bool live,
                          StoredMessage message) {
  StoredMessage stamped = stamp_message_metadata(chat, thread_key, std::move(message), false);
  auto stored = store_background_task_result(chat, thread_key, conversation_id, stamped);
  if (stored.ok() && *stored && live) push_thread_message(chat, thread_key, std::move(stamped));
}

bool conversation_is_live(Chat& chat, std::string_view thread_key, std::string_view conversation_id) {
  auto active = active_conversation_id(chat, thread_key);
  return active.ok() && *active == conversation_id;
}

StoredMessage person_message(Chat& chat, std::string_view thread_key, std::string_view text) {
  StoredMessage m = StoredMessage::object();
  m["role"] = "user";
  m["content"] = text;
  m["quonvelli_shared_memory_allowed"] = thread_allows_shared_memory(chat, thread_key);
  return m;
}

// The trimmed text, cut to `max_chars` with "…" appended when longer.
std::string clip_trimmed_text(std::string_view text, std::size_t max_chars) {
  return cut_chars_with(trim(text), max_chars, "…");
}

// The answer of a companion another one wrote to: a summary marker in the answerer's own
// thread, the reply in the sender's conversation, and a wake turn in the turn queue so the
// sender tells the person. Without an answer only the wake turn says so.
void answer_peer(ChatApp& app, const background::BackgroundTask& task, const companions::PeerMessage& peer,
                 const std::string& outcome) {
  const std::string reply = trim(outcome);
  const bool answered = task.status == "completed" && !reply.empty();
  const std::string asked = clip_trimmed_text(peer.text, 300);
  const std::string sender_thread = peer.sender_id + ":conversation";
  std::string wake;
  if (answered) {
    // The task's parent is the answerer's own thread.
    const std::string& answerer_thread = task.parent_key;
    if (auto own = ensure_thread_conversation(*app.chat, answerer_thread)) {
      OrderedJson summary = OrderedJson::object();
      summary["role"] = "assistant";
      summary["content"] = "";
      OrderedJson marker = OrderedJson::object();
      marker["kind"] = "thread";
      marker["peerId"] = peer.sender_id;
      marker["peerName"] = peer.sender_name;
      marker["thread"] = task.child_key;
      marker["count"] = 2;
      summary["quonvelli_peer"] = std::move(marker);
      save_companion_message_marker(*app.chat, answerer_thread, *own, std::move(summary));
    }
    app.events->emit_all("chat-history-changed", OrderedJson{{"companionId", task.companion_id}});
    OrderedJson received = OrderedJson::object();
    received["role"] = "assistant";
    received["content"] = reply;
    OrderedJson marker = OrderedJson::object();
    marker["kind"] = "received";
    marker["peerId"] = task.companion_id;
    marker["peerName"] = peer.receiver_name;
    marker["thread"] = task.child_key;
    marker["taskId"] = task.id;
    received["quonvelli_peer"] = std::move(marker);
    save_companion_message_marker(*app.chat, sender_thread, peer.sender_conversation_id, std::move(received));
    wake = fmt::format(
        "[{} answered the message you sent (\"{}\"): \"{}\"] Tell the person what {} said, in their language, "
        "briefly and in your own words. Do not message {} again unless the person asks.",
        peer.receiver_name, asked, clip_trimmed_text(outcome, 6'000), peer.receiver_name, peer.receiver_name);
  } else {
    // Here the message is only cut, with no ellipsis: the answered form quotes it clipped.
    wake = fmt::format("[{} could not answer the message you sent (\"{}\"){}] Tell the person briefly, in their language.",
                       peer.receiver_name, cut_chars(peer.text, 300),
                       reply.empty() ? std::string() : ": " + clip_trimmed_text(outcome, 500));
  }
  app.events->emit_all("chat-history-changed", OrderedJson{{"companionId", peer.sender_id}});
  QueuedTurn turn;
  turn.id = random_hex(8);
  turn.companion_id = peer.sender_id;
  turn.text = std::move(wake);
  turn.conversation_id = peer.sender_conversation_id;
  turn.composed_at_ms = now_unix_ms();
  turn.internal = true;
  // What the answering run read from outside stays outside content for the sender.
  const std::string run_key = task.ack_run_id ? *task.ack_run_id : "background-" + task.id;
  const bool inherits = app.chat->threads.outside_content_seen(run_key);
  const std::string id = app.chat->queue.enqueue(std::move(turn), inherits);
  log_line("ui  {} answered {} ({}); woke it ({})", task.companion_id, peer.sender_id, task.status, id);
  start_turn_queue_worker_once(app);
}

constexpr std::string_view kAwayGoalNote =
    "Background work finished while you were in another conversation. Resume the goal to continue.";

// The wake turn's text: the task's outcome and title, then how to go on from its report.
std::string result_wake_text(const background::BackgroundTask& task) {
  return fmt::format(
      "[Background task {}: \"{}\". Its report is already shown in the conversation.]         Continue the person's "
      "request from this result: take the next step only if the request asked for more than the task did,         "
      "otherwise give a short takeaway that adds what the report does not say (what it means for them, or the one "
      "next step worth offering). Never say the request is done or already answered, and never describe this "
      "message. The task already did its work: do not redo it, check it again or start it over with tools. Do not "
      "repeat the report.",
      task.status == "failed" ? "failed" : "finished", task.title);
}

// After a result reached its conversation: a stopped task may pause the goal; a finished
// one wakes its companion while the person still has that conversation open, else the
// conversation's active goal waits for the person. Routine runs do neither.
void follow_up_result(ChatApp& app, const background::BackgroundTask& task, background::StartQueue* queue) {
  if (task.routine_id) return;
  if (task.status == "cancelled") {
    if (queue != nullptr)
      pause_goal_after_stop(*app.chat, app.events, task.conversation_id, background_work_alive(queue->tasks()));
    return;
  }
  if ((task.status != "completed" && task.status != "failed") || !task.parent_key.ends_with(":conversation")) return;
  auto current = current_conversation_id(*app.chat, task.parent_key);
  if (current.ok() && *current && **current == task.conversation_id) {
    QueuedTurn turn;
    turn.companion_id = task.companion_id;
    turn.text = result_wake_text(task);
    turn.conversation_id = task.conversation_id;
    turn.composed_at_ms = now_unix_ms();
    turn.internal = true;
    const std::string id = app.chat->queue.enqueue(std::move(turn));
    log_line("ui  background task {} woke its companion ({})", task.id, id);
    start_turn_queue_worker_once(app);
    return;
  }
  auto goal = load_goal(*app.chat, task.conversation_id);
  if (goal && *goal && (*goal)->status == "active")
    pause_goal_or_log(*app.chat, app.events, task.conversation_id, kAwayGoalNote);
}

// The task's companion turn: its reply, or the error text.
Task<Result<std::string>> run_task_turn(ChatApp& app, background::BackgroundTask task, std::shared_ptr<StopSignal> stop,
                                        std::optional<PreparedSideTurn> prepared) {
  PrepareRequest request;
  // The companion's own tool switches hold at run time, also for a run settled when queued.
  const settings::Settings settings = app.shared->settings();
  auto read_companion = [&app, &task, &settings] {
    return companions::load_companion(*app.companion_store, task.companion_id, companions::companion_settings(settings));
  };
  auto companion = co_await run_blocking_on(app.runtime, std::move(read_companion));
  if (!companion) co_return std::move(companion).error();
  if (prepared) {
    request.engine = std::move(prepared->engine);
    request.system_addition = std::move(prepared->system_addition);
    request.withheld_abilities = std::move(prepared->withheld_abilities);
  } else {
    auto engine = providers::resolve_companion_engine(
        providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
        providers::commands::provider_settings(settings));
    if (!engine) co_return std::move(engine).error();
    request.engine = *engine;
  }
  // What the companion remembers for the task's prompt as the run starts, a resumed run too.
  request.companion_prompt = co_await companion_prompt_with_memory(app, *companion, task.prompt);
  request.text = task.prompt;
  request.chat = app.chat;
  request.thread_key = task.child_key;
  request.companion_id = task.companion_id;
  request.stop_flag = stop;
  request.background_task_id = task.id;
  request.computer_use = companion->computer_use;
  request.coding_tools = companion->coding_tools;
  const bool connectors = background::background_run_may_use_connectors(task.agent, task.routine_id, companion->mcp_tools);
  request.connectors = connectors;
  request.vault_credentials = true;
  request.delegated_tools = [read_only = task.agent == "explore", connectors](qv::tools::ToolList& tools) {
    qv::tools::ToolList run = background::tool_definitions_for_run(tools, read_only, connectors);
    if (!read_only) background::add_bot_device_tools(tools, run);
    tools = std::move(run);
  };
  auto outcome = co_await prepare_turn(app, std::move(request));
  if (!outcome) co_return std::move(outcome).error();
  co_return std::move(outcome->text);
}

// The parent conversation changed: its history when it is the one open there, else the list.
void notify_task_conversation(ChatApp& app, const background::BackgroundTask& task) {
  constexpr std::string_view kSuffix = ":conversation";
  if (!task.parent_key.ends_with(kSuffix)) return;
  const std::string companion_id = task.parent_key.substr(0, task.parent_key.size() - kSuffix.size());
  auto current = current_conversation_id(*app.chat, task.parent_key);
  if (current.ok() && *current && **current == task.conversation_id) {
    emit_chat_history_changed(app.events, task.parent_key);
    return;
  }
  auto companion = companions::load_companion(*app.companion_store, task.companion_id, companions::companion_settings(app.shared->settings()));
  OrderedJson payload = OrderedJson::object();
  payload["companionId"] = companion_id;
  payload["provider"] = companion ? companion->provider : std::string();
  app.events->emit_all("chat-conversations-changed", payload);
}

// The conversation side of a task's run through the chat path.
class ChatRunConversation final : public background::RunConversation {
 public:
  explicit ChatRunConversation(ChatApp& app) : app_(app) {}
  void drop_waiting_text(const std::string& key) const override { (void)app_.chat->threads.take_waiting_text(key); }
  std::vector<OrderedJson> worker_steps(const background::BackgroundTask& t) const override {
    return recent_messages_window(*app_.chat, t.child_key).steps;
  }
  void deliver(const background::BackgroundTask& t, const std::string& text,
               const std::vector<OrderedJson>& steps) const override {
    deliver_background_result(*app_.companion_store, *app_.chat,
                              BackgroundResultTask{t.id, t.title, t.companion_id, t.parent_key, t.conversation_id,
                                                   t.child_key, t.ack_run_id, t.started_at},
                              t.status, text, steps);
    if (app_.task_ends) app_.task_ends->ended(t, t.status);
    // A stop that reached a running task ends here too, once its row says cancelled.
    follow_up_result(app_, t, app_.starts);
  }
  void deliver_peer_answer(const background::BackgroundTask& t, const std::string& text) const override {
    if (auto peer = app_.chat->peer_messages.take(t.id)) answer_peer(app_, t, *peer, text);
  }
  void notify_conversation(const background::BackgroundTask& t) const override { notify_task_conversation(app_, t); }

 private:
  ChatApp& app_;
};

background::RunnerServices runner_services(ChatApp& app, const background::RunConversation& conversation) {
  background::RunnerServices s;
  s.queue = app.starts;
  s.registries = app.background_registries;
  s.events = app.events;
  s.conversation = &conversation;
  return s;
}

}  // namespace

OrderedJson background_task_stamp(const background::BackgroundTask& task) {
  OrderedJson stamp = OrderedJson::object();
  stamp["id"] = task.id;
  stamp["title"] = task.title;
  stamp["state"] = task.status;
  stamp["session"] = task.child_key;
  return stamp;
}

background::RunRequest background_run_request(ChatApp& app, const std::string& task_id,
                                              std::optional<PreparedSideTurn> prepared) {
  return background_run_request_with(
      app, task_id,
      [&app, prepared = std::move(prepared)](const background::BackgroundTask& running,
                                             std::shared_ptr<StopSignal> stop) -> Task<Result<std::string>> {
        return run_task_turn(app, running, std::move(stop), prepared);
      });
}

background::RunRequest background_run_request_with(ChatApp& app, const std::string& task_id, BackgroundTaskTurn turn) {
  background::RunRequest request;
  auto stop = app.background_runs != nullptr ? app.background_runs->start(task_id) : std::make_shared<StopSignal>();
  request.on_stop = [stop] { stop->request(); };
  request.run = [&app, stop, flag = request.run_flag, turn = std::move(turn)](const background::BackgroundTask& running,
                                                                             const std::string&) {
    // The runner reports back where the work came from.
    if (app.background_registries != nullptr)
      background::follow_run_origin(*app.background_registries, app.starts->tasks(), running);
    const ChatRunConversation conversation(app);
    background::RunnerServices services = runner_services(app, conversation);
    const std::optional<std::uint64_t> memory_revision =
        app.shared_memory ? app.shared_memory->consent_revision() : std::nullopt;
    if (memory_revision && app.shared_memory)
      services.completed = [&app, revision = *memory_revision](const background::BackgroundTask& t,
                                                               const std::string& reply) {
        if (thread_allows_shared_memory(*app.chat, t.child_key))
          app.shared_memory->observe(*app.runtime, *app.events, t.child_key, t.prompt, reply, revision);
      };
    background::run_background_task(services, running, *flag, [&]() -> Result<std::string> {
      // The runner's thread waits for the turn, which runs on the program's runtime.
      return asio::co_spawn(app.runtime->io(), turn(running, stop), asio::use_future).get();
    });
    if (app.background_runs != nullptr) app.background_runs->forget(running.id);
  };
  return request;
}

std::shared_ptr<StopSignal> BackgroundRuns::start(const std::string& task_id) {
  auto signal = std::make_shared<StopSignal>();
  qv::MutexLock lock(mu_);
  runs_[task_id] = signal;
  return signal;
}

bool BackgroundRuns::stop(std::string_view task_id) {
  std::shared_ptr<StopSignal> signal;
  {
    qv::MutexLock lock(mu_);
    auto it = runs_.find(task_id);
    if (it == runs_.end()) return false;
    signal = it->second;
  }
  signal->request();
  return true;
}

void BackgroundRuns::forget(std::string_view task_id) {
  qv::MutexLock lock(mu_);
  if (auto it = runs_.find(task_id); it != runs_.end()) runs_.erase(it);
}

std::string parallel_task_note() {
  return "\n\nThis request arrived while you were busy with another one, so it runs in parallel as its own task."
         "          Work only on this request and finish with a concrete result or a concrete blocker; the person reads "
         "your          report in the conversation.";
}

std::string split_task_note(std::string_view message) {
  return fmt::format(
      "\n\nThe person's message asked for several independent things at once: \"{}\".         The app split it and "
      "started one task per part, side by side. Work only on this part and finish with a         concrete result or "
      "a concrete blocker; the other parts are being done by other tasks. The person reads         your report in "
      "the conversation.",
      cut_chars(message, 16'000));
}

Result<background::BackgroundTask> run_parallel_conversation_turn(ChatApp& app, std::string_view companion_id,
                                                                  std::string_view text, std::string_view note,
                                                                  std::string_view acknowledgment) {
  SideTaskRequest request;
  request.companion_id = std::string(companion_id);
  request.prompt = std::string(text);
  request.system_addition = std::string(note);
  request.acknowledgment = std::string(acknowledgment);
  return queue_parallel_conversation_task(app, std::move(request));
}

Result<void> cancel_background_task(ChatApp& app, std::string_view task_id) {
  if (app.starts == nullptr || app.background_runs == nullptr) return fail("That background task no longer exists.");
  ASSIGN_OR_RETURN(auto task, background::load_background_task(app.starts->tasks(), task_id));
  (void)app.starts->take_run_request(task_id);
  if (!app.starts->stop_running(task_id)) app.background_runs->stop(task_id);
  background::update_background_task_status(app.starts->tasks(), task_id, "cancelled", std::nullopt);
  task.status = "cancelled";
  background::emit_background_task_changed(*app.events, task);
  return {};
}

void write_task_notice(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                       const background::BackgroundTask& task, std::string_view text, NoticeKind kind,
                       std::string_view interface_language) {
  if (!chat.store.is_open()) return;
  const bool live = conversation_is_live(chat, thread_key, conversation_id);
  const bool pt = portuguese(interface_language);
  std::string_view notice;
  if (kind == NoticeKind::parallel)
    notice = pt ? "Ainda estou no pedido anterior, então comecei este em paralelo. Aviso aqui quando terminar."
                : "I'm still working on the previous request, so I started this one in parallel. I'll report back here.";
  else
    notice = pt ? "Continuando na mesma tarefa, com o que ela já sabe. Aviso aqui quando terminar."
                : "Continuing in the same task, with what it already knows. I'll report back here.";
  store_notice_message(chat, thread_key, conversation_id, live, person_message(chat, thread_key, text));
  StoredMessage reply = StoredMessage::object();
  reply["role"] = "assistant";
  reply["content"] = notice;
  reply["quonvelli_background_task"] = background_task_stamp(task);
  store_notice_message(chat, thread_key, conversation_id, live, std::move(reply));
}

void write_split_notice(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                        const std::vector<background::BackgroundTask>& tasks, std::string_view message,
                        const std::optional<std::string>& note, std::string_view interface_language) {
  if (!chat.store.is_open() || tasks.empty()) return;
  const bool live = conversation_is_live(chat, thread_key, conversation_id);
  store_notice_message(chat, thread_key, conversation_id, live, person_message(chat, thread_key, message));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    std::string content;
    if (i > 0)
      content = fmt::format("- {}", tasks[i].title);
    else if (note)
      content = fmt::format("{}\n- {}", *note, tasks[i].title);
    else if (portuguese(interface_language))
      content = fmt::format("Dividi em {} tarefas e comecei todas em paralelo. Aviso aqui quando cada uma terminar.\n- {}",
                            tasks.size(), tasks[i].title);
    else
      content = fmt::format(
          "I split this into {} tasks and started them all in parallel. I'll report back here as each one "
          "finishes.\n- {}",
          tasks.size(), tasks[i].title);
    StoredMessage reply = StoredMessage::object();
    reply["role"] = "assistant";
    reply["content"] = content;
    reply["quonvelli_background_task"] = background_task_stamp(tasks[i]);
    store_notice_message(chat, thread_key, conversation_id, live, std::move(reply));
  }
}

Task<std::optional<SplitAnswer>> split_message(ChatApp& app, providers::ResolvedEngine engine, std::string text) {
  static constexpr std::string_view kSplit =
      "You split a chat message into independent tasks. A task is independent when it can be done completely "
      "without the result of any other part. Return only JSON: {\"tasks\": [\"...\"], \"note\": \"...\"}. The note "
      "is one short sentence in the message's language telling the person that the tasks were started in "
      "parallel and that each will be reported as it finishes. Each task is one self-contained instruction in the "
      "message's own language that keeps every detail the person gave for it (names, places, links, files, the "
      "computer). Return one task, the whole message, when the parts depend on each other, when it is one request "
      "with details, when it is a question or conversation rather than work, or when you are unsure. Never add "
      "work that the person did not ask for.";
  // The call runs later, inside the race: every argument it keeps a reference to lives here.
  const providers::CliEngineRunner no_cli;
  auto call = providers::model_generate(*app.io, std::chrono::seconds(180), std::move(engine), std::string(kSplit),
                                        text, "task split", 4'096, no_cli);
  auto deadline = []() -> Task<void> { co_await sleep_for(std::chrono::seconds(12)); };
  auto which = co_await first_of(std::move(call), deadline());
  if (which.index() == 1) {
    log_line("ui  splitting the message took too long, answering it whole");
    co_return std::nullopt;
  }
  auto& reply = std::get<0>(which);
  if (!reply) {
    log_line("ui  the message could not be split, answering it whole: {}", reply.error().message);
    co_return std::nullopt;
  }
  co_return read_split_answer(reply->reply_text);
}

std::vector<background::BackgroundTask> start_split_tasks(ChatApp& app, std::string_view companion_id,
                                                          const SplitAnswer& split, std::string_view message) {
  std::vector<background::BackgroundTask> started;
  const std::string note = split_task_note(message);
  for (const auto& part : split.tasks) {
    auto task = run_parallel_conversation_turn(app, companion_id, part, note, kStartedInParallel);
    if (task) {
      started.push_back(std::move(*task));
      continue;
    }
    log_line("ui  a split task could not start: {}", task.error().message);
    for (const auto& done : started) (void)cancel_background_task(app, done.id);
    return {};
  }
  return started;
}

}  // namespace qv::chat
