// Hand-off of long work: when a turn moves the rest of its work to a background task, the
// line the person hears, and the task that continues it.

#include "app/chat/turn/handoff.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/background/registries.h"
#include "app/background/run_tools.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/first_lines.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/ports.h"
#include "app/chat/thread_states.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn/turn.h"
#include "app/chat/turn_context.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/reply_reading.h"

namespace qv::chat {

namespace {

constexpr std::size_t kExcerptRequests = 6;
constexpr int kStepLineAttempts = 2;

constexpr std::string_view kStepLineSystem =
    "You write the one line a companion sends to the person while it works on their request in a messaging chat. "
    "Reply with one short sentence in the language the person wrote in, saying specifically what is being done now "
    "for this request: name its subject (the place, the items, the file). Never start with a confirmation (ok, "
    "certo, beleza, claro, got it, sure), never a stock line such as \"on it\" or \"j\u00e1 estou cuidando disso\", "
    "never a greeting, and never a result or a claim that something was found. Plain text.";

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

LineAsker step_line_asker(providers::ProviderIo& io, providers::ResolvedEngine engine) {
  return [&io, engine = std::move(engine)](std::string system, std::string user) -> Task<Result<std::string>> {
    auto generated = co_await providers::model_generate(io, std::chrono::seconds(25), engine, std::move(system),
                                                        std::move(user), "acknowledgment", 200);
    if (!generated) co_return std::move(generated).error();
    co_return std::move(generated->reply_text);
  };
}

std::string step_line_system(std::string_view instruction) { return fmt::format("{}{}", kStepLineSystem, instruction); }

std::string step_line_user(std::string_view request, std::string_view excerpt, const std::vector<std::string>& running) {
  return fmt::format("The conversation so far:\n{}\n\nThe person's request: {}\n\nWhat is running now: {}", excerpt,
                     request, running.empty() ? std::string("nothing yet") : joined(running, "; "));
}

Task<std::optional<std::string>> write_step_line(const LineAsker& ask, std::string request, std::string excerpt,
                                                 std::vector<std::string> running, std::string_view instruction) {
  if (!ask) co_return std::nullopt;
  const std::string system = step_line_system(instruction);
  const std::string user = step_line_user(request, excerpt, running);
  for (int attempt = 1; attempt <= kStepLineAttempts; ++attempt) {
    auto answered = co_await ask(system, user);
    if (!answered) {
      log_line("ui  a step line failed (attempt {}): {}", attempt, answered.error().message);
      continue;
    }
    co_return clean_single_line(*answered);
  }
  co_return std::nullopt;
}

Task<std::optional<std::string>> background_work_line(const LineAsker& ask, Chat& chat, std::string thread_key,
                                                      std::string request, std::vector<std::string> running,
                                                      std::string offered, bool running_long) {
  if (clean_single_line(offered)) co_return offered;
  std::string_view instruction = kGrewLongInstruction;
  if (!running_long) {
    auto state = chat.thread_states.find(thread_key);
    if (state && state->first_line) co_return std::string();
    instruction = kLongRouteInstruction;
  }
  std::string excerpt;
  (void)read_thread_messages(chat, thread_key, [&](const std::vector<StoredMessage>& messages) {
    excerpt = recent_thread_excerpt_of(messages, kExcerptRequests);
  });
  auto line = co_await write_step_line(ask, std::move(request), std::move(excerpt), std::move(running), instruction);
  co_return line;
}

std::optional<std::string> scheduled_line(const Json& arguments, std::string_view result) {
  const Json parsed = parse_json_or_discarded(result);
  if (!parsed.is_object() || parsed.value("scheduled", Json()) != Json(true)) return std::nullopt;
  if (!arguments.is_object()) return std::nullopt;
  auto ack = arguments.find("acknowledgment");
  if (ack == arguments.end() || !ack->is_string()) return std::nullopt;
  std::string text = trim(ack->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

void append_line(std::optional<std::string>& held, std::optional<std::string> line) {
  if (!line) return;
  if (!held)
    held = std::move(line);
  else
    held = fmt::format("{}\n{}", *held, *line);
}

std::optional<background::RunOrigin> channel_origin_of(std::string_view thread_key, std::string_view title) {
  constexpr std::string_view kMark = ":channel:";
  const auto at = thread_key.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = thread_key.substr(at + kMark.size());
  const auto split = rest.find(':');
  if (split == std::string_view::npos || split == 0 || split + 1 >= rest.size()) return std::nullopt;
  background::RunOrigin origin;
  origin.kind = background::RunOrigin::Kind::channel;
  origin.first = std::string(thread_key);
  origin.place = std::string(rest.substr(0, split));
  origin.extra = std::string(rest.substr(split + 1));
  origin.fifth = cut_chars(title, 80);
  return origin;
}

std::string hand_off_prompt(const HandOff& h) {
  std::string prompt = h.task_text;
  if (!h.steered.empty())
    prompt += fmt::format("\n\n[While you were starting \"{}\", the person also said: {}", cut_chars(h.latest_user_text, 200),
                          joined(h.steered, " / "));
  return prompt;
}

Result<std::string> hand_off_to_background(ChatApp& app, const HandOff& h) {
  SideTaskRequest request;
  request.companion_id = h.companion_id;
  request.prompt = hand_off_prompt(h);
  std::string addition =
      "\n\nThis work began in the conversation and was handed to you because it takes a while; the person keeps "
      "chatting meanwhile.";
  if (!h.line.empty()) addition += fmt::format(" They were told: \"{}\".", h.line);
  if (!trim(h.recent_output).empty())
    addition += fmt::format(" What the work found so far:\n{}\n", cut_chars(h.recent_output, 8'000));
  addition +=
      " Continue from there without repeating finished steps, and finish with a concrete result or a concrete blocker; "
      "the person reads your report in the conversation.";
  request.system_addition = std::move(addition);
  request.acknowledgment = h.line;
  request.ack_run_id = h.run_id;
  request.origin = h.origin;
  auto task = queue_parallel_conversation_task(app, std::move(request));
  if (!task) {
    log_line("ui  the turn could not hand off, continuing inline: {}", task.error().message);
    return std::move(task).error();
  }
  if (app.background_registries != nullptr)
    app.background_registries->handoffs.put(task->id, background::HandoffRun{h.thread_key, true, std::nullopt});
  log_line("ui  the turn answered and handed its work to background task {}", task->id);
  return task->id;
}

Task<std::optional<Result<std::string>>> hand_off_channel_turn(const LineAsker& ask, Chat& chat, bool channel_turn,
                                                               HandOff turn, Json subagent_arguments,
                                                               HandOffRunner hand_off) {
  if (!channel_turn || !hand_off) co_return std::nullopt;
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!subagent_arguments.is_object()) return std::nullopt;
    auto it = subagent_arguments.find(key);
    if (it == subagent_arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  turn.task_text = turn.latest_user_text;
  if (auto prompt = text_of("prompt"); prompt && !trim(*prompt).empty()) turn.task_text = trim(*prompt);
  std::optional<std::string> line;
  if (auto offered = text_of("acknowledgment")) line = clean_single_line(*offered);
  if (!line) {
    std::string excerpt;
    (void)read_thread_messages(chat, turn.thread_key, [&](const std::vector<StoredMessage>& messages) {
      excerpt = recent_thread_excerpt_of(messages, kExcerptRequests);
    });
    std::vector<std::string> running{providers::label_with_preview("subagent", turn.task_text)};
    auto written = co_await write_step_line(ask, turn.latest_user_text, std::move(excerpt), std::move(running),
                                            kGrewLongInstruction);
    line = std::move(written);
  }
  if (!line) co_return std::nullopt;
  turn.line = std::move(*line);
  auto queued = co_await hand_off(turn);
  co_return queued;
}

// Decided once: only a companion's own conversation turn that offers a tool carrying work to
// the background (the subagent), outside a goal and a background task, may move its work
// there.
bool TurnFrame::may_hand_off() const {
  const bool offers_subagent =
      r_.tool_list && std::any_of(r_.tool_list->entries.begin(), r_.tool_list->entries.end(),
                                  [](const tools::ToolEntry& entry) { return entry.traits.carries_work; });
  return !r_.goal_prompt && r_.companion_id && !r_.background_task_id && s_.hand_off && r_.chat != nullptr &&
         (r_.thread_key.ends_with(":conversation") || r_.channel_thread) && offers_subagent;
}

std::vector<std::string> TurnFrame::background_tool_names() const {
  std::vector<std::string> names;
  if (r_.tool_list)
    for (const auto& entry : background::tool_definitions_for_run(*r_.tool_list, false, false).entries)
      names.push_back(entry.definition->value("name", std::string()));
  return names;
}

Task<std::optional<std::vector<std::string>>> TurnFrame::hand_off_names() {
  if (!may_hand_off()) co_return std::nullopt;
  const std::string request = co_await latest_request();
  if (request.empty()) co_return std::nullopt;
  co_return background_tool_names();
}

Task<std::string> TurnFrame::latest_request() {
  std::string out;
  std::function<void()> read = [&] {
    (void)read_thread_messages(*r_.chat, r_.thread_key,
                               [&out](const std::vector<StoredMessage>& messages) { out = latest_user_text_of(messages); });
  };
  co_await store_work(std::move(read));
  co_return out;
}

HandOff TurnFrame::hand_off_of(std::string request, std::string line) const {
  HandOff h;
  h.thread_key = r_.thread_key;
  h.run_id = run_id_;
  h.companion_id = *r_.companion_id;
  h.latest_user_text = request;
  h.task_text = request;
  h.line = std::move(line);
  if (r_.channel_thread) h.origin = channel_origin_of(r_.thread_key, request);
  return h;
}

// Queuing the work reads the companion and starts the task: store work.
Task<Result<std::string>> TurnFrame::queue_hand_off(HandOff h) {
  std::optional<Result<std::string>> queued;
  std::function<void()> queue = [&] { queued.emplace(s_.hand_off->hand_off(h)); };
  co_await store_work(std::move(queue));
  co_return std::move(*queued);
}

Task<std::optional<HandedOff>> TurnFrame::hand_off_work(HandOffWork work) {
  const std::string request = co_await latest_request();
  std::vector<std::string> running;
  for (const auto& call : work.calls)
    running.push_back(providers::label_with_preview(call.name, dump_json(call.arguments)));
  const std::string text = trim(work.text);
  auto line = co_await background_work_line(work.ask, *r_.chat, r_.thread_key, request, running, text,
                                            work.running_long);
  if (!line) co_return std::nullopt;
  HandOff handed = hand_off_of(request, *line);
  handed.steered = std::move(work.steered);
  handed.notes = std::move(work.notes);
  handed.recent_output = std::move(work.recent_output);
  auto queued = co_await queue_hand_off(std::move(handed));
  if (!queued) co_return std::nullopt;
  cancel_quick_line_tasks(r_.chat->thread_states, r_.thread_key);
  if (work.settle) co_await work.settle(*queued);
  if (!line->empty() && *line != text) {
    append_ack_after_message(*r_.chat, r_.thread_key, *line, run_id_, std::nullopt);
    emit_chat_history_changed(s_.events, r_.thread_key);
  }
  co_return HandedOff{*queued, line->empty() ? std::string(kQuietHandoff) : *line};
}

std::string HandedOff::note() const { return fmt::format("Handed to background task {}.", task_id); }

namespace turn {

void Turn::decide_handoff(const StartReads& reads) {
  st_.handoff.allowed = f_.may_hand_off();
  if (!st_.handoff.allowed || reads.request.empty()) st_.handoff.closed = true;
}

Task<Result<std::string>> Turn::queue_hand_off(HandOff h) { return f_.queue_hand_off(std::move(h)); }

Task<std::string> Turn::latest_request() { return f_.latest_request(); }

void Turn::offer_handoff_point(std::uint64_t index) {
  if (!st_.handoff.allowed || st_.handoff.closed || st_.handoff.point_passed || st_.steering.mark != kShortNone || stopped()) return;
  if (index < kHandoffPointRound || steady() - st_.handoff.started < kHandoffPointAfter) return;
  st_.handoff.point_passed = true;
  st_.reminders.emplace_back(kHandoffPointReminder);
  log_line("ui  an inline run passed the handoff point; asked to continue in the background");
}

Task<std::optional<std::string>> Turn::channel_step_line(std::string request, std::string_view instruction) {
  std::string excerpt;
  std::function<void()> read = [&] {
    (void)read_thread_messages(*r_.chat, r_.thread_key, [&excerpt](const std::vector<StoredMessage>& messages) {
      excerpt = recent_thread_excerpt_of(messages, kExcerptRequests);
    });
  };
  co_await f_.store_work(std::move(read));
  auto line = co_await write_step_line(line_asker(), std::move(request), std::move(excerpt), {}, instruction);
  co_return line;
}

HandOff Turn::hand_off_of(std::string request, std::string line) {
  HandOff h = f_.hand_off_of(std::move(request), std::move(line));
  h.steered = st_.steering.steered;
  h.notes = st_.notes;
  h.recent_output = recent_tool_output(st_.messages.list());
  return h;
}

Task<std::optional<TurnOutcome>> Turn::hand_off_planned() {
  if (!r_.channel_thread || r_.chat == nullptr) co_return std::nullopt;
  // The route is the decision model's for this message: taken whether or not it is used.
  const ReplyRoute route = r_.chat->thread_states.take_route(r_.thread_key);
  if (!st_.handoff.allowed || st_.handoff.closed || route != ReplyRoute::long_work) co_return std::nullopt;
  const std::string request = co_await latest_request();
  auto line = co_await channel_step_line(request, kLongRouteInstruction);
  if (!line) co_return std::nullopt;
  HandOff handed = hand_off_of(request, *line);
  auto queued = co_await queue_hand_off(std::move(handed));
  if (!queued) co_return std::nullopt;
  s_.first_lines->sent.put(r_.thread_key, *line);
  log_line("ui  the decision model planned long work; it went to the background at once");
  st_.notes.push_back(fmt::format("Handed to background task {}.", *queued));
  co_return reply(*line);
}

Task<std::optional<TurnOutcome>> Turn::hand_off_for_new_request() {
  if (!r_.channel_thread || !st_.handoff.allowed || st_.handoff.closed || st_.steering.mark != kShortNone || stopped())
    co_return std::nullopt;
  if (!s_.follow_ups || !s_.follow_ups->new_request_waiting(r_.thread_key)) co_return std::nullopt;
  const std::string request = co_await latest_request();
  std::optional<std::string> line = s_.first_lines->sent.find(r_.thread_key);
  const bool already_said = line.has_value();
  if (!line) line = co_await channel_step_line(request, kGrewLongInstruction);
  if (!line) {
    st_.handoff.closed = true;
    co_return std::nullopt;
  }
  s_.first_lines->sent.put(r_.thread_key, *line);
  log_line("ui  the person wrote again; the running work moved to the background");
  HandOff handed = hand_off_of(request, *line);
  auto queued = co_await queue_hand_off(std::move(handed));
  if (!queued) {
    st_.handoff.closed = true;
    co_return std::nullopt;
  }
  st_.notes.push_back(fmt::format("Handed to background task {}.", *queued));
  co_return reply(already_said ? std::string(kQuietHandoff) : *line);
}

// After an answer with tool calls: when every call could run in the background and the
// turn has run long (or runs on a sign-in account), the answer's text tells the person and
// the work goes on in a background task. None: the turn goes on inline.
Task<std::optional<TurnOutcome>> Turn::hand_off_acknowledged(const std::vector<ToolCall>& calls,
                                                            const std::string& text) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.name);
  if (providers::all_names_allowed(names, f_.background_tool_names()) != std::optional<bool>(true)) {
    st_.handoff.closed = true;
    co_return std::nullopt;
  }
  if (!st_.handoff.point_passed && !providers::is_account_provider_key(engine().key_name)) co_return std::nullopt;

  HandOffWork work;
  work.calls = calls;
  work.text = text;
  work.running_long = st_.handoff.point_passed;
  work.steered = st_.steering.steered;
  work.notes = st_.notes;
  work.recent_output = recent_tool_output(st_.messages.list());
  work.ask = line_asker();
  // The answer's calls each get their result, so the thread keeps every call paired.
  work.settle = [this, &calls](const std::string& task_id) { return settle_calls_handed_off(calls, task_id); };
  auto handed = co_await f_.hand_off_work(std::move(work));
  if (!handed) {
    st_.handoff.closed = true;
    co_return std::nullopt;
  }
  st_.notes.push_back(handed->note());
  co_return reply(handed->reply);
}

Task<std::optional<TurnOutcome>> Turn::hand_off_channel_subagent(const std::vector<ToolCall>& calls,
                                                                 const std::string& call_id) {
  if (!st_.handoff.allowed) co_return std::nullopt;
  Json arguments = nullptr;
  for (const auto& call : calls)
    if (call.id == call_id) arguments = Json(call.arguments);
  const std::string request = co_await latest_request();
  LineAsker ask = line_asker();
  HandOff h = hand_off_of(request, std::string());
  std::string line;
  HandOffRunner run = [&](const HandOff& handed) -> Task<Result<std::string>> {
    line = handed.line;
    return queue_hand_off(handed);
  };
  auto handed = co_await hand_off_channel_turn(ask, *r_.chat, r_.channel_thread, std::move(h), std::move(arguments), run);
  if (!handed) co_return std::nullopt;
  if (!*handed) {
    st_.handoff.closed = true;
    co_return std::nullopt;
  }
  const std::string task_id = **handed;
  co_await settle_calls_handed_off(calls, task_id);
  co_await store_assistant(dialect().assistant_text(line));
  emit_chat_history_changed(s_.events, r_.thread_key);
  st_.notes.push_back(fmt::format("Handed to background task {}.", task_id));
  co_return reply(line);
}

// Once per turn, before its tools run, the person of a live chat thread, a room or a channel

Task<void> Turn::settle_calls_handed_off(const std::vector<ToolCall>& calls, const std::string& task_id) {
  const providers::Dialect& dialect = providers::dialect_of(engine());
  OrderedJson pending = OrderedJson::array();
  for (const auto& call : calls) {
    providers::ToolResultParts result;
    result.call_id = call.id;
    result.result = providers::not_executed_result(fmt::format("the work continues in background task {}", task_id))
                        .value("content", std::string());
    result.failed = true;
    if (auto tool = dialect.tool_result(result, pending)) co_await append(std::move(*tool));
  }
  if (auto results = dialect.close_tool_results(std::move(pending))) co_await append(std::move(*results));
}

}  // namespace turn

}  // namespace qv::chat
