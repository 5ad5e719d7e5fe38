/*
 * Moves the work of a conversation turn into a background task and obtains the one line the person
 * reads while it runs. A channel turn passes through `hand_off_channel_turn`, which settles the
 * task text and the line, then gives both to the runner its caller supplied.
 * `hand_off_to_background` turns such a record into a queued task and notes the hand-off under the
 * new task's id. Lines come from a `LineAsker`, so the code that words and retries them does not
 * depend on a model engine. Failures to get a line are logged and end as "no line", not as errors.
 */
#include "app/chat/handoff.h"

#include <fmt/format.h>

#include "app/background/registries.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_context.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/reply_reading.h"

namespace qv::chat {

namespace {

constexpr std::size_t kExcerptRequests = 6;
// Counts all asks, the first one included, so a failed line is asked for once more and then given
// up.
constexpr int kStepLineAttempts = 2;

constexpr std::string_view kStepLineSystem =
    "You write the one line a companion sends to the person while it works on their request in a messaging chat. "
    "Write one short sentence in the person's language that names what is being done now. Do not open with a "
    "confirmation, do not use a stock line, do not greet, and do not give a result or claim that anything was found. "
    "Plain text only.";

// The separator depends on whether anything was written yet, not on the position: {"a", "b"} with
// "; " gives "a; b", while an empty first item adds no leading separator.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// `io` is captured by reference and must outlive the asker. The lambda is a coroutine that reads
// its captures from the closure, so the asker itself must also stay alive until the task it
// returned has finished.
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

// None means that there is no asker or that every attempt failed. The texts are taken by value
// because they must survive suspension; `ask` is a reference and `instruction` a view, so the
// caller keeps both alive while it awaits.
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
    // Only an error leads to another attempt. An answer that arrived ends the loop, even when
    // cleaning leaves no usable line of it.
    co_return clean_single_line(*answered);
  }
  co_return std::nullopt;
}

// The result has three cases: a text to send, an empty string when the thread already has its
// first line, and none when no line could be written.
Task<std::optional<std::string>> background_work_line(const LineAsker& ask, Chat& chat, std::string thread_key,
                                                      std::string request, std::vector<std::string> running,
                                                      std::string offered, bool running_long) {
  if (clean_single_line(offered)) co_return offered;
  std::string_view instruction = kGrewLongInstruction;
  // Work that has grown long gets a new line even if the thread had one before; only the other
  // case checks `first_line` and stops there.
  if (!running_long) {
    auto state = chat.thread_states.find(thread_key);
    if (state && state->first_line) co_return std::string();
    instruction = kLongRouteInstruction;
  }
  // The result of the read is ignored on purpose of the flow below: if the thread cannot be read,
  // the excerpt stays empty and the line is written from the request and the running work alone.
  std::string excerpt;
  (void)read_thread_messages(chat, thread_key, [&](const std::vector<StoredMessage>& messages) {
    excerpt = recent_thread_excerpt_of(messages, kExcerptRequests);
  });
  auto line = co_await write_step_line(ask, std::move(request), std::move(excerpt), std::move(running), instruction);
  co_return line;
}

// Parsing does not throw, so a result that is not JSON simply gives none. `scheduled` must be the
// boolean true: {"scheduled": "true"} is refused. The object test comes first because `value`
// throws on other types.
std::optional<std::string> scheduled_acknowledgment(const Json& arguments, std::string_view result) {
  const Json parsed = Json::parse(result, nullptr, false);
  if (!parsed.is_object() || parsed.value("scheduled", Json()) != Json(true)) return std::nullopt;
  if (!arguments.is_object()) return std::nullopt;
  auto ack = arguments.find("acknowledgment");
  if (ack == arguments.end() || !ack->is_string()) return std::nullopt;
  std::string text = trim(ack->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// None leaves `held` as it was. Starting from none, "A" and then "B" give "A", then "A\nB".
void append_line(std::optional<std::string>& held, std::optional<std::string> line) {
  if (!line) return;
  if (!held)
    held = std::move(line);
  else
    held = fmt::format("{}\n{}", *held, *line);
}

// Splits at the first colon after the mark, so "c1:channel:p:x:y" gives place "p" and extra "x:y".
// The whole key is kept in `first`.
std::optional<background::RunOrigin> channel_origin_of(std::string_view thread_key, std::string_view title) {
  constexpr std::string_view kMark = ":channel:";
  const auto at = thread_key.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = thread_key.substr(at + kMark.size());
  const auto split = rest.find(':');
  // Both halves must be non-empty: "c1:channel::x" and "c1:channel:p:" each give none.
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
  // Without a line the task must not be told that the person heard something, so the sentence is
  // left out.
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
  // Returns before anything is recorded, so a task that could not be queued leaves no hand-off
  // entry and the caller can go on with the turn itself.
  if (!task) {
    log_line("ui  the turn could not hand off, continuing inline: {}", task.error().message);
    return std::move(task).error();
  }
  // The entry is keyed by the task id, which exists only after queueing. Without registries this
  // record is skipped, but the hand-off still succeeds.
  if (app.background_registries != nullptr)
    app.background_registries->handoffs.put(task->id, background::HandoffRun{h.thread_key, true, std::nullopt});
  log_line("ui  the turn answered and handed its work to background task {}", task->id);
  return task->id;
}

// The outer optional says whether a hand-off was tried at all; the inner result is what the runner
// returned, its error included. None therefore means that the turn keeps its work.
Task<std::optional<Result<std::string>>> hand_off_channel_turn(const LineAsker& ask, Chat& chat, bool channel_turn,
                                                               HandOff turn, Json subagent_arguments,
                                                               HandOffRunner hand_off) {
  if (!channel_turn || !hand_off) co_return std::nullopt;
  // Arguments that are no object, a missing key and a value that is not text all read as "not
  // given".
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!subagent_arguments.is_object()) return std::nullopt;
    auto it = subagent_arguments.find(key);
    if (it == subagent_arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The person's latest message is the task unless the arguments hold a prompt with visible text;
  // a prompt of spaces keeps the message.
  turn.task_text = turn.latest_user_text;
  if (auto prompt = text_of("prompt"); prompt && !trim(*prompt).empty()) turn.task_text = trim(*prompt);
  std::optional<std::string> line;
  if (auto offered = text_of("acknowledgment")) line = clean_single_line(*offered);
  if (!line) {
    std::string excerpt;
    (void)read_thread_messages(chat, turn.thread_key, [&](const std::vector<StoredMessage>& messages) {
      excerpt = recent_thread_excerpt_of(messages, kExcerptRequests);
    });
    // Uses the task text settled above, so it must come after it. The request passed on is still
    // the person's own message, which keeps the line about what they asked.
    std::vector<std::string> running{providers::label_with_preview("subagent", turn.task_text)};
    auto written = co_await write_step_line(ask, turn.latest_user_text, std::move(excerpt), std::move(running),
                                            kGrewLongInstruction);
    line = std::move(written);
  }
  // Nothing is handed off without a line, because the person would otherwise get no word about the
  // work that left the turn.
  if (!line) co_return std::nullopt;
  turn.line = std::move(*line);
  co_return hand_off(turn);
}

}  // namespace qv::chat
