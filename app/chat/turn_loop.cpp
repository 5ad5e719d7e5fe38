// The turn loop: rounds of provider requests, the judging of each answer, and the tool-call
// stage between rounds.

#include "app/chat/turn_loop.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/context.h"
#include "app/chat/first_lines.h"
#include "app/chat/humanizer.h"
#include "app/chat/conversations.h"
#include "app/chat/council.h"
#include "app/chat/loop_parts.h"
#include "app/chat/messages.h"
#include "app/chat/system_text.h"
#include "app/chat/thread_access.h"
#include "app/chat/thread_states.h"
#include "app/chat/thread_store.h"
#include "app/background/run_tools.h"
#include "app/background/scheduling.h"
#include "app/bots/device_uses.h"
#include "app/companions/subagents.h"
#include "app/chat/tool_chain.h"
#include "app/chat/tool_dispatch.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn_marks.h"
#include "app/chat/turn_recall.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/providers/messages.h"
#include "app/providers/redact.h"
#include "app/providers/request_view.h"
#include "app/providers/reply_reading.h"
#include "app/providers/usage.h"
#include "app/ipc/events.h"
#include "app/core/mutex.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;

// Rounds are counted when they begin, and rounds() tests this limit before it counts. So a turn
// can make 250 rounds with tools, and what would be round 251 becomes one closing call without
// tools. A provider call cut by a new message is taken off the count again; a failed call that is
// retried stays on it.
constexpr std::uint64_t kRoundLimit = 250;
constexpr std::string_view kMovedToBackgroundReply = "[moved to the background]";
// Measured from the start recorded for the child run and looked at only between rounds. A single
// model call or tool that takes longer than 45 seconds is therefore not interrupted; the child
// leaves the foreground at the next check.
constexpr auto kSubagentForegroundLimit = std::chrono::seconds(45);

// The person's line for work a background subagent call scheduled: its trimmed
// acknowledgment, when the result says the task was scheduled.
std::optional<std::string> scheduled_line(const Json& arguments, const std::string& result) {
  // With exceptions switched off, text that is not JSON parses to a discarded value. That value is
  // no object, so the next line returns none for it instead of the parser throwing.
  const Json parsed = Json::parse(result, nullptr, false);
  // The object test has to come first, because value() throws on anything else. Only the boolean
  // true counts: a result of {"scheduled": "true"} gives none.
  if (!parsed.is_object() || parsed.value("scheduled", Json()) != Json(true)) return std::nullopt;
  // Reading a missing key of a const JSON object with [] is not allowed, so contains() guards the
  // two reads that follow it.
  if (!arguments.is_object() || !arguments.contains("acknowledgment") || !arguments["acknowledgment"].is_string())
    return std::nullopt;
  std::string line = trim(arguments["acknowledgment"].get<std::string>());
  if (line.empty()) return std::nullopt;
  return line;
}
// Sent by rounds() in place of another model call once usage reaches 1.3 times the reply budget.
// Between the plain budget and that point the model gets kBudgetReminder and may still finish by
// itself.
constexpr std::string_view kBudgetCutReply =
    "I stopped here because this reply reached its token budget. What I did so far is above; say \"continue\" and I "
    "will pick it up from there.";
constexpr std::string_view kBudgetReminder =
    "<system-reminder> This reply has used its token budget. Finish now: give the person the answer with what you "
    "already have, in a few sentences, and do not call more tools unless one is strictly needed to avoid a wrong "
    "answer. </system-reminder>";
// Added once, after the first incomplete answer. That answer is neither stored nor added to the
// messages, so the model learns of it only through this text.
constexpr std::string_view kIncompleteReminder =
    "Your previous generation was incomplete and none of its tool calls executed. Return complete structured tool "
    "calls with complete JSON arguments, or a complete answer. Keep file changes small enough to fit one response; do "
    "not repeat already completed actions.";
constexpr std::string_view kIncompleteTwice =
    "The model returned an incomplete tool response twice. No actions from those responses were executed; earlier "
    "tool results are preserved.";
constexpr std::string_view kToolsRejectedNote =
    "This model rejected tool calling. Web search and local tools are unavailable for this reply. Do not claim to "
    "have searched; tell the user if fresh information is needed.";
constexpr std::string_view kBudgetExhaustedNote =
    "The tool-call budget for this turn is exhausted. No more tools are available. Summarize verified results and "
    "say clearly what remains incomplete. The user may ask you to continue in the same conversation.";
constexpr std::string_view kContextMarker = "Context for this companion and turn:";

// Empty text counts as blank too, because the search then finds nothing and returns npos. Only
// space, tab, carriage return and newline are treated as white space.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Tests the first two characters only, in lower case: "pt" and "pt-BR" match, "PT" and "p" do not.
// The length test guards against strings shorter than the prefix.
bool is_portuguese(std::string_view language) { return language.size() >= 2 && language.substr(0, 2) == "pt"; }

// A summary of the older events, prepared on its own task while the turn goes on.
struct BackgroundSummary {
  // fit_context() compares this with the summary the thread has now. When they differ, the
  // prepared text rests on an outdated base and is dropped.
  std::size_t for_covered = 0;  // the thread summary it builds on
  // Held by both the turn and the summarizing task through a shared_ptr. The turn can drop its
  // BackgroundSummary while the task still runs, and the task then writes into memory that nobody
  // reads but that still exists.
  struct Shared {
    // Raised also when summarizing failed, with `result` left empty. A reader has to wait for this
    // signal first and then test `result`.
    StopSignal done;
    std::optional<Summary> result;  // written once, before `done` is raised
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// A round's request body and the kept text of each element of its "messages" (null where a
// message was made or changed for this round).
struct RoundBody {
  OrderedJson json;
  // These are borrowed pointers, not copies. Nothing may change the turn's messages between
  // build_body() and the call that uses the body, or they would point at moved or freed text.
  std::vector<const std::string*> message_texts;
  // Where "messages" holds a null stand-in: the turn's message it stands for.
  std::vector<const OrderedJson*> shared_messages;
};

// Everything a turn carries from one round to the next. Each Turn owns one, and the counters and
// flags here start fresh with the turn; what has to outlast it goes to the thread, the usage
// record or the provider state.
struct TurnLoopState {
  std::string run_id;
  std::string conversation_id;
  // What the provider is shown: the history plus this turn's messages, without the program's
  // metadata keys. The stored thread gets separate copies that do carry such keys, so most steps
  // build two versions of a message.
  SizedMessages messages;
  OrderedJson tools = OrderedJson::array();
  // The provider's own web search definition. While it is set, rebuild_tools() puts it in the
  // place of the local web_search tool; a refusal by the provider clears it for the rest of the
  // turn.
  std::optional<OrderedJson> hosted_search;
  // Sent after the messages in each round that is not a continuation of a paused answer. They are
  // not stored in the thread and the list is not cleared, so a reminder added in round 3 is also
  // part of rounds 4, 5 and later.
  std::vector<std::string> reminders;
  // Names of calls that really ran, oldest first. Skipped, cancelled and malformed calls are not
  // listed.
  std::vector<std::string> recent_tools;
  std::vector<Source> sources;
  // One-based while a round runs: rounds() raises it at the start, so the first round sees 1 and
  // the local `index` there is 0. A call cut by a message lowers it again.
  std::uint64_t rounds = 0;
  std::uint64_t decision_advice = 0;
  std::uint64_t empty_retries = 0;
  std::uint64_t overflow_retries = 0;
  std::uint64_t pause_count = 0;
  // Raised to 16,384 after an incomplete answer, or after an empty one whose output ran out, and
  // not lowered again in this turn.
  std::uint32_t output_floor = 4'096;
  // The output cap that build_body() worked out for the latest request. provider_error() uses it
  // to tell whether a smaller cap would still change anything.
  std::uint32_t round_cap = 4'096;
  providers::TokenUsage usage;
  // Once set it stays for the rest of the turn, and engine() and key() return the fallback from
  // then on. It is left empty while the requested engine is in use.
  std::optional<providers::ResolvedEngine> fallback;
  std::string fallback_key;
  // The container id from a paused answer, sent back only while the turn is paused.
  std::optional<std::string> container;
  TurnTracker tracker;
  // Set once from the requested engine. It stays right after a switch of model because
  // switch_to_fallback() accepts only an engine with the same dialect.
  bool anthropic = false;
  // The last answer was a provider pause that has to be continued as it stands. While this is set,
  // reminders and the plan are left out, steering messages keep waiting and the call is not cut by
  // new messages.
  bool paused = false;
  bool max_tokens_refused = false;
  bool incomplete_seen = false;
  bool budget_reminded = false;
  bool plan_reminded = false;
  // The person already got a GIF or a reaction in this turn. An empty answer after that is a
  // normal end and not something to retry.
  bool visible_sent = false;
  bool no_handoff = false;  // no more hand-off in this turn
  bool may_handoff = false;
  // The model was asked to continue in the background. hand_off_acknowledged() needs this, or an
  // account engine, before it moves the work.
  bool handoff_point_passed = false;
  bool first_line_said = false;
  std::chrono::steady_clock::time_point started;
  // Whether the latest request still held an image after withholding. A provider's complaint about
  // images is believed only when this is true.
  bool had_images = false;
  // A pause, tool calls or a final answer has been read. Until then a failing turn may prune the
  // thread; afterwards prune_if_first() does nothing.
  bool round_completed = false;
  std::uint64_t trimmed_size = 0;
  std::optional<Json> recall;  // shared memories the thread may see
  std::optional<BackgroundSummary> background_summary;
  bool recall_reported = false;
  // The mailbox whose waiting text steers this turn: the companion's id for its own conversation,
  // "task:" plus the id for a background task, and none for other threads.
  std::optional<std::string> steering_key;
  std::uint8_t mark = kShortNone;  // kShortStop or kShortPause once the person said so
  // Texts of composed turns that joined this one, kept so that a hand-off can pass them on with
  // the original request.
  std::vector<std::string> steered;
  std::vector<std::string> notes;
  bool cut_by_message = false;  // the last call was dropped for a new message
};

// Runs one turn from setup to its last reply. run() prepares the state, then rounds() repeats:
// take in new messages, fit the context, build the body, send it, and pass the result to judge()
// or provider_error(). Steps returning an optional outcome share one convention: a value ends the
// turn, none lets it go on. Everything goes through st_, so the object serves a single run().
class Turn {
 public:
  // The services are kept by reference and must live until the turn and its receipt are finished.
  // The request is taken over by value.
  Turn(TurnServices& services, TurnRequest request) : s_(services), r_(std::move(request)) {}

  Task<TurnOutcome> run();
  // The person has heard about the work the turn handed to the background: its scheduled
  // tasks go ahead (once per turn).
  void acknowledge_background() {
    // The flag is set before the callback and also when there is no callback. A second
    // send_message, or the check in run_chat_turn(), therefore finds the background work already
    // acknowledged.
    if (background_acknowledged_) return;
    background_acknowledged_ = true;
    if (s_.acknowledge_background) s_.acknowledge_background(st_.run_id);
  }
  bool background_acknowledged() const { return background_acknowledged_; }
  // Stores the turn's receipt once it has ended.
  Task<void> record_receipt();
  const std::string& run_id() const { return st_.run_id; }

 private:
  Task<TurnOutcome> rounds();
  Task<std::optional<TurnOutcome>> judge(const OrderedJson& reply);
  Task<std::optional<TurnOutcome>> provider_error(const providers::ProviderFailure& failure);
  Task<std::optional<TurnOutcome>> tool_stage(const OrderedJson& reply);
  Task<TurnOutcome> call_without_tools(std::string_view note, bool budget);
  void decide_handoff();
  // The person's latest request in the thread, read in place (empty without one).
  std::string latest_request() const;
  void offer_handoff_point(std::uint64_t index);
  // The planned long route: a channel turn the decision model judged long goes to the
  // background before its first round. None: the turn goes on inline.
  Task<std::optional<TurnOutcome>> hand_off_planned();
  // A new request in the channel chat while the turn works moves the work to the background.
  Task<std::optional<TurnOutcome>> hand_off_for_new_request();
  Task<std::optional<std::string>> channel_step_line(std::string request, std::string_view instruction);
  HandOff channel_hand_off(std::string request, std::string line);
  Task<std::optional<TurnOutcome>> hand_off_acknowledged(const std::vector<ToolCall>& calls, const std::string& text);
  Task<void> say_turn_first_line(const std::vector<ToolCall>& calls, const std::string& text);
  // A channel turn's background subagent call: the work goes to a task that reports to the
  // chat, with the call's prompt and acknowledgment. None: the call runs as usual.
  Task<std::optional<TurnOutcome>> hand_off_channel_subagent(const std::vector<ToolCall>& calls,
                                                             const std::string& call_id);
  Task<std::optional<std::string>> humanized(OrderedJson& message);
  OrderedJson answer_message(const OrderedJson& answer) const;
  bool switch_to_fallback();

  // Sends one body, watching the stop flag; none when the person stopped the turn.
  // A round's own call (`cut_on_arrival`) is also cut by a new message for the turn.
  Task<std::optional<providers::ProviderResult<OrderedJson>>> send_watched(RoundBody body, std::chrono::milliseconds limit,
                                                                   bool cut_on_arrival = false);
  RoundBody build_body(bool with_tools, std::optional<std::string> extra_system,
                       std::optional<std::string> reference = std::nullopt);
  // The council's advice for the coming call of a council engine; stopped ends the turn.
  Task<CouncilOutcome> consult();
  Task<void> store_assistant(OrderedJson message);
  // Stored messages are written on the blocking pool, never on an I/O thread.
  Task<void> append(OrderedJson message) {
    // Without a chat nothing is stored, and the turn lives only in st_.messages. That makes
    // append() callable from every path without a test at the caller.
    if (r_.chat == nullptr) co_return;
    co_await append_message_on(s_.blocking, *r_.chat, r_.thread_key, std::move(message));
  }
  TurnOutcome finish(TurnOutcome outcome);
  Task<void> store_work(std::function<void()> work);
  TurnOutcome reply(std::string text) { return finish(TurnReply{std::move(text), st_.notes, st_.rounds}); }
  TurnOutcome error(std::string text) { return finish(Error(std::move(text))); }
  Task<void> wait(std::chrono::nanoseconds d);
  // Round-related time limits read this clock, so a replaced one drives the hand-off point, the
  // subagent limit and the loop guard together. The usage duration is measured with the real
  // steady clock instead.
  std::chrono::steady_clock::time_point steady() const { return s_.steady ? s_.steady() : std::chrono::steady_clock::now(); }
  std::uint64_t now_ms() const { return s_.now_ms ? s_.now_ms() : now_unix_ms(); }
  // The result refers to st_ or r_ and changes when the turn switches to its fallback. Ask again
  // in each step and do not keep the reference across provider_error().
  const providers::ResolvedEngine& engine() const { return st_.fallback ? *st_.fallback : r_.engine; }
  const std::string& key() const { return st_.fallback ? st_.fallback_key : r_.api_key; }
  bool stopped() const { return r_.stop && r_.stop->requested(); }
  void rebuild_tools();
  Task<void> take_steering();
  Task<void> take_follow_ups();
  // A message the person wrote during the turn, as it joins the request and the thread.
  Task<void> add_user_text(const std::string& text);
  // For a foreground subagent's turn: the reply that ends it when the person stopped the
  // parent or wrote to it, or the child ran too long for the foreground.
  std::optional<std::string> subagent_watch();
  std::optional<Summary> thread_summary() const;
  void store_thread_summary(const Summary& summary);
  void prune_if_first();
  void add_context_reminders();
  void publish_intent(const std::string& text);
  void report_recall();
  Task<void> fit_context();
  Task<std::optional<Summary>> compact_with(std::optional<Summary> ready);

  // With a shared store, a refusal learned here also spares later turns the failed request. With
  // the turn's own store the knowledge ends with the turn.
  ImageRefusals& image_refusals() { return s_.image_refusals ? *s_.image_refusals : own_image_refusals_; }
  // Dereferences io without a test. run_chat_turn() returns an error before it builds a Turn when
  // io is null, and that check has to stay ahead of this use.
  providers::ProvidersState& provider_state() const { return *s_.io->state; }

  TurnServices& s_;
  TurnRequest r_;
  TurnLoopState st_;
  // Lives as long as the turn, so each consultation gets the state the earlier rounds left.
  CouncilTurnState council_;
  ImageRefusals own_image_refusals_;
  bool background_acknowledged_ = false;
};

// Uses the supplied sleep when there is one, otherwise a timer that lives in this coroutine's
// frame until the wait ends. The stop flag does not shorten the wait; rounds() sees it at the
// start of the next round.
Task<void> Turn::wait(std::chrono::nanoseconds d) {
  if (s_.sleep) {
    co_await s_.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Gives none when the body has no such field or it is not an unsigned integer. The time limit of
// the call is then worked out without a token count.
std::optional<std::uint64_t> body_max_tokens(const OrderedJson& body) {
  const auto it = body.find("max_tokens");
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Holds copies of the callbacks, the key and the signals, and no reference to the Turn. The
// watcher runs as a separate task and may still be finishing when the call that started it has
// returned.
struct BusyMessageWatch {
  std::function<bool(std::string_view)> new_request;
  std::function<bool(std::string_view)> follow_up;
  std::function<std::shared_ptr<StopSignal>(std::string_view)> next_message;
  std::string thread_key;
  std::shared_ptr<StopSignal> arrival;  // raised here
  std::shared_ptr<StopSignal> done;     // the call ended
  std::shared_ptr<StopSignal> stop;     // the turn's stop; may be null
};

// Raises `arrival` once a message (a new request or a follow-up) waits for the channel
// thread, waking on each message that arrives until the call ends or the turn stops. A
// message of a kind that does not count (a new request for a turn that can no longer hand
// off) only starts the next wait.
Task<void> watch_busy_message(BusyMessageWatch w) {
  // A callback that is not set counts as having no message. send_watched() relies on this when it
  // leaves new_request empty for a turn that cannot hand off.
  auto waiting = [&] {
    return (w.new_request && w.new_request(w.thread_key)) || (w.follow_up && w.follow_up(w.thread_key));
  };
  for (;;) {
    // Taken before the look, so a message arriving in between still wakes the wait.
    auto next = w.next_message ? w.next_message(w.thread_key) : nullptr;
    // This look comes before the first wait, so a message that is already there cuts the call at
    // once.
    if (waiting()) {
      w.arrival->request();
      co_return;
    }
    // Without a signal to wait on, one look is all the watcher can do. Looping here would spin
    // without a pause.
    if (!next) co_return;
    Task<void> woken = next->wait();
    // The wrapper takes the wait and the signal as parameters, not captures. Parameters are kept
    // in the coroutine frame, while the temporary lambda object is gone after this statement.
    if (w.stop)
      woken = [](Task<void> inner, std::shared_ptr<StopSignal> stop) -> Task<void> {
        (void)co_await until_stopped(std::move(inner), *stop);
      }(std::move(woken), w.stop);
    // True means that the wait ended before the call did. The wrapper above drops the reason for
    // waking, so a stop also ends up here as true, and the next line has to test the stop flag
    // itself.
    const bool arrived = co_await until_stopped(std::move(woken), *w.done);
    if (!arrived || w.done->requested() || (w.stop && w.stop->requested())) co_return;
  }
}

// Takes the engine, key and body by value so that they stay in this coroutine's frame for the
// whole call, whatever the caller does with its own. Only the io pointer is borrowed.
Task<providers::ProviderResult<OrderedJson>> send_body(providers::ProviderIo* io, std::chrono::milliseconds limit,
                                    providers::ResolvedEngine engine, std::string key, providers::WrittenBody body,
                                    std::optional<std::string> session) {
  co_return co_await providers::send_with_retry(*io, limit, engine, std::move(key), std::move(body), std::move(session));
}

// Has three results: the provider's answer or failure, none with cut_by_message set when a new
// message arrived, and plain none when the person stopped the turn. Callers that allow cutting
// have to test the flag before they treat none as a stop.
Task<std::optional<providers::ProviderResult<OrderedJson>>> Turn::send_watched(RoundBody body, std::chrono::milliseconds limit,
                                                                         bool cut_on_arrival) {
  // Written here, after the last change to the body; the kept texts belong to `st_.messages`,
  // which no step has changed since the body was built.
  providers::WrittenBody written;
  // The text has to be written before the next line, which moves the JSON away.
  written.text = providers::write_body_text(body.json, body.message_texts);
  written.json = std::move(body.json);
  written.shared_messages = std::move(body.shared_messages);
  auto sending = send_body(s_.io, limit, engine(), key(), std::move(written), r_.session_id);
  // A new message for the running turn cuts the call, so the next round takes it in.
  std::shared_ptr<StopSignal> arrival;
  // For a turn with a steering key the thread itself supplies the arrival signal, so no watcher
  // task is needed. The continuation of a paused answer is left to finish.
  if (cut_on_arrival && st_.steering_key && !st_.paused && r_.chat != nullptr)
    arrival = r_.chat->threads.arrival(*st_.steering_key);
  // A channel chat's message for the busy turn is looked for while the call runs.
  std::shared_ptr<StopSignal> call_done;
  if (!arrival && cut_on_arrival && !st_.paused && r_.channel_thread && st_.may_handoff &&
      (s_.new_request_waiting || s_.follow_up_waiting)) {
    arrival = std::make_shared<StopSignal>();
    call_done = std::make_shared<StopSignal>();
    // A new request cuts only a turn that can still hand off: the next round moves the work
    // to the background for it, where a turn that cannot would only be cut again.
    std::function<bool(std::string_view)> new_request;
    if (!st_.no_handoff && st_.mark == kShortNone) new_request = s_.new_request_waiting;
    // The watcher gets its own shared handles to `arrival` and `call_done`, the only links between
    // it and this call: it raises the first and is ended by the second.
    auto watch = watch_busy_message({std::move(new_request), s_.follow_up_waiting, s_.next_busy_message, r_.thread_key,
                                     arrival, call_done, r_.stop});
    if (s_.runtime)
      s_.runtime->spawn(std::move(watch), "busy message watch");
    else
      asio::co_spawn(co_await asio::this_coro::executor, std::move(watch), asio::detached);
  }
  // The watch ends with the call, however it ends.
  struct CallDone {
    // Stays null when no watcher was started. Otherwise the destructor raises it on a normal
    // return, on a cut and on an exception alike; without that the watcher would go on waiting for
    // messages after the call.
    std::shared_ptr<StopSignal> signal;
    ~CallDone() {
      if (signal) signal->request();
    }
  } ended{call_done};
  // The plain case: nothing can interrupt the call, so it is awaited directly.
  if (!r_.stop && !arrival) co_return co_await std::move(sending);
  if (!arrival) co_return co_await until_stopped(std::move(sending), *r_.stop);
  // Without a stop flag a fresh signal that nobody raises takes its place, so the nested race
  // below has one shape for both cases.
  auto stop = r_.stop ? r_.stop : std::make_shared<StopSignal>();
  // Two races, one inside the other. An empty outer result means that a message arrived; a full
  // outer result with an empty inner one means that the person stopped the turn. Swapping the two
  // signals would swap these meanings.
  auto raced = co_await until_stopped(until_stopped(std::move(sending), *stop), *arrival);
  if (!raced) {
    st_.cut_by_message = true;
    co_return std::nullopt;
  }
  co_return std::move(*raced);
}

// Starts from the request's tool list each time and not from the current one. After the hosted
// search is dropped, calling this again brings the local web_search definition back.
void Turn::rebuild_tools() {
  // An engine remembered as refusing tools starts with an empty list, which avoids repeating the
  // refused request.
  st_.tools = provider_state().toolless.refuses(engine()) ? OrderedJson::array() : r_.tools;
  filter_edit_tools_for_model(st_.tools, engine().model);
  if (st_.hosted_search) {
    OrderedJson kept = OrderedJson::array();
    // Leaves out the local web_search, so the model is not offered two searches at once, and then
    // adds the hosted definition at the end.
    for (auto& d : st_.tools)
      if (tool_definition_name(d) != std::optional<std::string>("web_search")) kept.push_back(d);
    kept.push_back(*st_.hosted_search);
    st_.tools = std::move(kept);
  }
}

// reply() and error() both pass through here, so the receipt has its duration whichever way the
// turn ends. The outcome itself is handed back unchanged.
TurnOutcome Turn::finish(TurnOutcome outcome) {
  // `usage.rounds` counts the replies read: a turn that read none leaves no receipt.
  st_.usage.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - st_.usage.started)
          .count());
  return outcome;
}

// Runs the work on the blocking pool when there is one and in place otherwise. In both cases the
// caller continues only after it is done, so the work may refer to the caller's locals.
Task<void> Turn::store_work(std::function<void()> work) {
  if (s_.blocking)
    co_await s_.blocking(std::move(work));
  else
    work();
}

// The closure holds `this`, which works because run_chat_turn() keeps the Turn alive until this
// has been awaited.
Task<void> Turn::record_receipt() {
  std::function<void()> work = [this] { provider_state().usage.record_reply_receipt(st_.usage); };
  co_await store_work(std::move(work));
}

Task<void> Turn::store_assistant(OrderedJson message) {
  // Only the program sets its own metadata keys; whatever a provider put there goes.
  strip_metadata(message);
  // The copy for the provider is taken after stripping and before the run id is added, so the id
  // ends up only in the stored message.
  OrderedJson sent = message;
  st_.messages.push_back(std::move(sent));
  message["quonvelli_run_id"] = st_.run_id;
  co_await append(std::move(message));
}

// Works on a view, so the turn's messages are not changed. The order matters: trimming comes
// first, then pair repair and images, then cache markers, and only after those the texts that
// change between rounds. The output cap comes last because it depends on the final size.
RoundBody Turn::build_body(bool with_tools, std::optional<std::string> extra_system,
                           std::optional<std::string> reference) {
  const auto& eng = engine();
  const providers::Dialect& dialect = providers::dialect_of(eng);
  const auto budget = context_budget(eng.provider, eng.model, provider_state().models);
  auto trimmed = trim_round_view(st_.messages, !st_.anthropic, thread_summary(), budget);
  if (trimmed.tool_outputs_elided + trimmed.media_elided > 0)
    log_line("ui  context compacted: {} observations and {} media elided, {} chars saved", trimmed.tool_outputs_elided,
             trimmed.media_elided, trimmed.bytes_saved);
  st_.trimmed_size = trimmed.size;
  // The view shares the messages it takes over unchanged; each step below copies only the
  // messages it changes, and the steps that rewrite the whole list take it whole.
  RoundView view = std::move(trimmed.view);
  // Chat APIs refuse a tool result without its call or a call without its result. The list is made
  // whole again here before anything else is added to it.
  if (view.needs_pair_repair()) {
    auto all = view.take_all();
    const auto removed = providers::repair_pairs(all);
    view.adopt(std::move(all));
    if (removed > 0) log_line("ui  request view repaired: {} unpaired tool entries removed", removed);
  }

  if (view.any_image()) {
    auto all = view.take_all();
    // The check includes refusals remembered during this turn. When provider_error() has noted
    // one, the next round comes through here and replaces the images with the explanation, which
    // is what makes that retry differ.
    if (!model_accepts_images(eng.provider, eng.model, image_refusals(), provider_state().models)) {
      const std::string model = eng.model.empty() ? eng.label : eng.model;
      const std::string text = fmt::format(
          "ERROR: the image was not attached because the model {} does not take image input. Tell the person you "
          "cannot see images with this model, and that a companion on a model that sees images (Claude, GPT, Gemini, "
          "Grok, or Claude Code with their login) can read them.",
          model);
      std::size_t count = 0;
      for (auto& m : all) count += withhold_images(m, text);
      if (count > 0) log_line("ui  {} images withheld: {} takes text only", count, model);
    }
    dialect.place_tool_result_images(all, eng.model);
    view.adopt(std::move(all));
  }
  // Read after withholding and placing, so it describes what is really sent and not what the
  // thread contains.
  st_.had_images = view.any_image();

  // Model names at OpenRouter start with the maker's name. Those beginning with "anthropic/" or
  // "qwen/" get explicit cache markers; other models there are sent without them.
  const bool openrouter_cached = !st_.anthropic && providers::is_openrouter_url(eng.base_url) &&
                                 (eng.model.rfind("anthropic/", 0) == 0 || eng.model.rfind("qwen/", 0) == 0);
  // The markers go on the system message, where the list holds one, and on the last message so
  // far. Reminders, plan and reference are added after this, so the marked prefix is not disturbed
  // by text that changes from round to round.
  if ((openrouter_cached || is_known_anthropic_endpoint(eng)) && !view.empty()) {
    if (view[0].value("role", std::string()) == "system") providers::add_cache_marker(view.edit(0));
    providers::add_cache_marker(view.edit(view.size() - 1));
  }

  if (st_.recall) {
    // The latest user message alone takes the excerpts; it is changed only when they go in.
    std::optional<std::size_t> latest;
    // Counts down from the size and looks at i - 1, which keeps the unsigned index from wrapping
    // at zero. With the roles system, user, assistant, user the loop stops at once with index 3.
    for (std::size_t i = view.size(); i > 0 && !latest; --i)
      if (view[i - 1].value("role", std::string()) == "user") latest = i - 1;
    if (latest) {
      std::vector<OrderedJson> one{view[*latest]};
      if (put_recall_excerpts(one, *st_.recall)) {
        view.replace(*latest, std::move(one.front()));
        report_recall();
      }
    }
  }

  // A paused answer is continued by sending it back as the end of the conversation. A reminder
  // after it would turn the request into a new question.
  if (!st_.paused)
    for (const auto& reminder : st_.reminders) view.push_back(dialect.user_text(reminder));
  // The live plan is shown before every call; until a conversation has one, the first
  // round says so.
  std::optional<std::string> live_plan = s_.live_plan ? s_.live_plan(st_.conversation_id) : std::nullopt;
  // Uses the plan as it is now, so a change made by a tool in the last round shows in this
  // request. An empty plan counts as no plan.
  if (live_plan && !live_plan->empty() && !st_.paused) {
    view.push_back(dialect.user_text(fmt::format(
        "<system-reminder> Current plan (update it via update_plan as you progress; keep exactly one task "
        "in_progress, and mark a task completed the moment it is actually done):\n{}\n</system-reminder>",
        *live_plan)));
  } else if (!st_.paused && !st_.plan_reminded && st_.rounds <= 1 && with_tools) {
    // The note names update_plan, so it is sent only when that tool is among the definitions the
    // model will see.
    bool offers_plan = false;
    for (const auto& d : st_.tools)
      if (tool_definition_name(d) == std::optional<std::string>("update_plan")) offers_plan = true;
    if (offers_plan) {
      st_.plan_reminded = true;
      view.push_back(dialect.user_text(
          "<system-reminder> No plan exists for this conversation. If the user's message asks for a task of about "
          "three or more steps, call update_plan before acting. For a comment, a joke, a question or a small request "
          "there is no plan to make: answer it normally and do not mention this note. </system-reminder>"));
    }
  }

  if (reference) {
    // The reference joins the last message or follows it.
    std::vector<OrderedJson> tail;
    if (!view.empty()) tail.push_back(view.back());
    attach_reference_text(tail, !st_.anthropic, *reference);
    // The first element is the old last message, perhaps changed, and goes back to its place. Any
    // further element is new and is appended; with an empty view all of them are.
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (i == 0 && !view.empty())
        view.replace(view.size() - 1, std::move(tail[0]));
      else
        view.push_back(std::move(tail[i]));
    }
  }

  std::string system = r_.system_text;
  // The note follows the turn's own system text after a blank line, and only for this request;
  // r_.system_text keeps its value for later rounds.
  if (extra_system) system = fmt::format("{}\n\n{}", system, *extra_system);
  // A chat-completions view carries the system text in its leading system message.
  if (!view.empty() && view[0].value("role", std::string()) == "system") {
    std::vector<OrderedJson> head{view[0]};
    dialect.put_system_text(head, system);
    view.replace(0, std::move(head.front()));
  }

  // Measured after the last message was added or changed, so the output cap is worked out from the
  // list that is sent.
  const std::uint64_t messages_bytes = view.list_bytes();
  RoundBody out;
  providers::TurnBodyParts parts;
  parts.engine = &eng;
  // Fills the two pointer lists of the body as well: messages taken over unchanged are referred to
  // in place and not copied into the JSON.
  parts.messages = view.body_messages(out.message_texts, out.shared_messages);
  parts.tools = dialect.tool_definitions(st_.tools);
  const std::uint64_t request_bytes = messages_bytes + system.size() + json_text_len(parts.tools);
  // Kept in the state and not just in the body, because a refusal of the output limit is judged
  // against this number.
  st_.round_cap = output_token_cap(model_max_output_tokens(eng.provider, eng.model),
                                   model_context_window(eng.provider, eng.model, provider_state().models), request_bytes,
                                   st_.max_tokens_refused, st_.output_floor);
  parts.max_tokens = st_.round_cap;
  parts.output_floor = st_.output_floor;
  // Moved only now, since its length was needed for request_bytes above.
  parts.system = std::move(system);
  parts.with_tools = with_tools;
  parts.conversation_id = st_.conversation_id;
  if (st_.paused) parts.container = st_.container;
  parts.cache_system = is_known_anthropic_endpoint(eng);
  parts.cache_break = kContextMarker;
  out.json = dialect.turn_body(std::move(parts));
  return out;
}

// Looks at the parent's waiting messages without taking them, so the parent's own turn still gets
// to read them. A thread that is not a registered subagent run gives none.
std::optional<std::string> Turn::subagent_watch() {
  if (r_.chat == nullptr) return std::nullopt;
  auto run = r_.chat->subagent_runs.find(r_.thread_key);
  if (!run) return std::nullopt;
  // All waiting messages are searched for a stop or pause word before the weaker reason below is
  // considered. With "also check the date" and then "stop" waiting, the child is stopped and not
  // moved.
  for (const auto& item : r_.chat->threads.peek_waiting_text(run->companion_id)) {
    const auto word = classify_short_command(item.text);
    if (word == kShortStop || word == kShortPause) return std::string(kStoppedByUser);
  }
  if (r_.chat->threads.has_waiting_text(run->companion_id) || steady() - run->started >= kSubagentForegroundLimit) {
    log_line("ui  a foreground subagent left the foreground ({})", r_.thread_key);
    return std::string(kMovedToBackgroundReply);
  }
  return std::nullopt;
}

// Takes the waiting messages out of the thread's mailbox and adds each to the request. During a
// pause they stay in the mailbox, because nothing may follow the paused answer yet.
Task<void> Turn::take_steering() {
  if (!st_.steering_key || st_.paused) co_return;
  auto items = r_.chat ? r_.chat->threads.take_waiting_text(*st_.steering_key) : std::nullopt;
  if (!items) co_return;
  for (const auto& item : *items) {
    const auto word = classify_short_command(item.text);
    // The first of the two words wins: once a mark is set, a later "pause" or "stop" does not
    // change it and adds no second reminder.
    if (word == kShortStop && st_.mark == kShortNone) {
      st_.mark = kShortStop;
      st_.reminders.emplace_back(
          "The user just told you to stop. Do not call tools. In one short line, say where it stopped and name "
          "anything already done that cannot be undone. Do not offer next steps.");
    } else if (word == kShortPause && st_.mark == kShortNone) {
      st_.mark = kShortPause;
      st_.reminders.emplace_back(
          "The user just paused the work. Do not call tools. In one short line, say where it stopped. Nothing is "
          "undone, and the work can continue when they say so.");
    }
    // Cancels the thread's pending quick lines once the person has stopped or paused, so that none
    // of them announces work that will not go on.
    if (st_.mark != kShortNone && r_.chat != nullptr) cancel_quick_line_tasks(r_.chat->thread_states, r_.thread_key);
    // An entry id marks a turn that was composed and queued. Its text is kept for a hand-off only
    // while the turn is not marked as stopped or paused.
    if (st_.mark == kShortNone && !item.entry_id.empty()) st_.steered.push_back(item.text);
    co_await add_user_text(item.text);
    if (!item.entry_id.empty()) {
      // Asked before finish() below takes the entry out of its running life. The mark passes to
      // this run because the text has now become part of it.
      if (r_.chat != nullptr && r_.chat->queue.carries_outside_content(item.entry_id))
        r_.chat->threads.mark_outside_content(st_.run_id, now_ms());
      // The composed turn is done: its text joined this one.
      if (r_.chat != nullptr) r_.chat->queue.finish(item.entry_id);
      if (s_.events != nullptr && r_.chat != nullptr) emit_chat_queue_changed(r_.chat->queue, *s_.events);
      if (s_.events != nullptr) s_.events->emit_all("chat-history-changed", OrderedJson{{"companionId", *st_.steering_key}});
      log_line("ui  a composed turn steered the running one ({})", item.entry_id);
    }
  }
}

// Makes two versions: the request gets the plain message, the thread gets one with the sharing
// flag.
Task<void> Turn::add_user_text(const std::string& text) {
  OrderedJson message = providers::dialect_of(engine()).user_text(text);
  OrderedJson stored = message;
  // A message addressed with "@" is never shared.
  const auto lead = text.find_first_not_of(" \t\r\n");
  // The flag follows the first character that is not white space: "  @ana hello" is not shared.
  // For other text, the thread's own setting decides, and without a chat the flag is false.
  stored["quonvelli_shared_memory_allowed"] = (lead == std::string::npos || text[lead] != '@') && r_.chat != nullptr &&
                                              thread_allows_shared_memory(*r_.chat, r_.thread_key);
  st_.messages.push_back(std::move(message));
  co_await append(std::move(stored));
}

// A channel chat's messages that were judged to be about the running work join it.
Task<void> Turn::take_follow_ups() {
  // Only channel threads have follow-ups. They join before the hand-off check in rounds(), so the
  // work that moves to the background already includes them.
  if (!r_.channel_thread || !s_.take_follow_ups) co_return;
  auto items = s_.take_follow_ups(r_.thread_key);
  for (const auto& item : items) {
    co_await add_user_text(item.second);
    log_line("ui  a message about the running work joined it");
  }
}

std::optional<Summary> Turn::thread_summary() const {
  if (r_.chat == nullptr) return std::nullopt;
  // The lock covers only the lookup and the copy. Callers get their own Summary and hold no lock
  // while they await.
  qv::MutexLock lock(r_.chat->summaries_mutex);
  auto it = r_.chat->summaries.find(r_.thread_key);
  if (it == r_.chat->summaries.end()) return std::nullopt;
  return Summary{it->second.text, it->second.covered};
}

void Turn::store_thread_summary(const Summary& summary) {
  if (r_.chat == nullptr) return;
  qv::MutexLock lock(r_.chat->summaries_mutex);
  // Replaces whatever summary the thread had. The next build_body() and fit_context() read it back
  // through thread_summary().
  r_.chat->summaries[r_.thread_key] = ThreadSummary{summary.text, summary.covered};
}

// The progress line of the shared-memory lookup, once the excerpts went into a request.
void Turn::report_recall() {
  // The excerpts go into the request of each round, but the person sees the progress line only
  // once per turn.
  if (st_.recall_reported || s_.events == nullptr) return;
  st_.recall_reported = true;
  s_.events->emit_all("chat-progress", OrderedJson{{"conversationId", st_.conversation_id},
                                                   {"runId", st_.run_id},
                                                   {"toolCallId", "memory:" + st_.run_id},
                                                   {"kind", "memory"},
                                                   {"toolName", "shared_memory"},
                                                   {"phase", "completed"},
                                                   {"output", shared_memory_output(*st_.recall)}});
}

// What the model says it is about to do, shown in the thread while its tools run.
void Turn::publish_intent(const std::string& text) {
  // A background task's turn shows no intent, and neither does a thread without an active
  // conversation.
  if (r_.background_task_id || r_.chat == nullptr || s_.events == nullptr) return;
  auto conversation = active_conversation_id(*r_.chat, r_.thread_key);
  if (!conversation) return;
  s_.events->emit_all("chat-progress",
                      OrderedJson{{"conversationId", *conversation}, {"text", text}, {"phase", "intent"}});
  emit_chat_history_changed(s_.events, r_.thread_key);
}

// The time, the gap since the previous message, the person's reactions and, in a
// conversation, how the person writes: sent with every round of a companion's own turn.
void Turn::add_context_reminders() {
  // Called once during setup. The resulting blocks then travel as reminders, so later rounds
  // repeat the time and gap worked out at the start of the turn.
  if (r_.goal_prompt || !r_.companion_id || r_.chat == nullptr) return;
  const bool conversation = r_.thread_key.ends_with(":conversation");
  std::string context;
  std::vector<std::string> user_texts;
  // Read in place: a long thread is not copied for two short blocks.
  if (!read_thread_messages(*r_.chat, r_.thread_key, [&](const std::vector<StoredMessage>& messages) {
        const auto now = static_cast<std::int64_t>(now_ms());
        context = turn_context_block_of(messages, now, local_time_text(now));
        if (conversation) user_texts = recent_user_texts_of(messages);
      }))
    return;
  st_.reminders.push_back(std::move(context));
  if (conversation) st_.reminders.push_back(writing_style_block(user_texts));
}

// `ready` is a summary prepared earlier, or none to have one written now. A supplied compact
// service replaces the whole procedure, and its result is then read back from the thread.
Task<std::optional<Summary>> Turn::compact_with(std::optional<Summary> ready) {
  if (s_.compact) {
    (void)co_await s_.compact(r_);
    co_return thread_summary();
  }
  if (r_.chat == nullptr || s_.io == nullptr) co_return std::nullopt;
  CompactionContext context;
  context.chat = r_.chat;
  context.models = &provider_state().models;
  context.events = s_.events;
  context.thread_key = r_.thread_key;
  context.conversation_id = st_.conversation_id;
  context.engine = engine();
  context.run_id = st_.run_id;
  context.blocking = s_.blocking;
  context.round = st_.rounds;
  context.quiet = r_.background_task_id.has_value();
  context.notes = &st_.notes;
  context.now_ms = s_.now_ms;
  auto ask = model_summary_asker(*s_.io);
  auto summary = co_await compact_turn_context(context, ask, st_.messages, thread_summary(), std::move(ready));
  // Storing is what gives the compaction its effect: the turn's message list stays whole, and
  // trimming for the next request uses this summary in place of the older events.
  if (summary) store_thread_summary(*summary);
  co_return summary;
}

// Keeps the request within the model's window before it is sent: a summary of the older
// events starts in the background near the fold point, and the context is compacted when
// it no longer fits.
Task<void> Turn::fit_context() {
  // Called before each body is built, after new messages have joined. Three sizes matter: below
  // the fold point nothing happens, between it and the limit a summary is prepared in the
  // background, and above the limit the turn waits for a compaction.
  const auto& eng = engine();
  const auto budget = context_budget(eng.provider, eng.model, provider_state().models);
  auto current = thread_summary();
  const std::size_t covered = current ? current->covered : 0;
  // Only the turn's handle goes. The task that writes the outdated summary runs to its end and its
  // result is not read.
  if (st_.background_summary && st_.background_summary->for_covered != covered) st_.background_summary.reset();
  const std::uint64_t size = trimmed_size(st_.messages, !st_.anthropic, current, budget);
  // The fold point lies a fifth of the limit below it, but at most 240,000 bytes below. A limit of
  // 1,000,000 gives 800,000; a limit of 2,000,000 gives 1,760,000. It does not go under the size
  // at which trimming begins.
  const std::uint64_t fold =
      std::max(budget.input_bytes - std::min<std::uint64_t>(budget.input_bytes / 5, 240'000), budget.trim_threshold_bytes);
  const bool can_summarize = (r_.chat != nullptr && s_.io != nullptr) || s_.compact;
  // Starts at most one summary at a time, and only if there is a range of events worth folding. A
  // supplied compact service has no background form, so it is left out here.
  if (size > fold && size <= budget.input_bytes && !st_.background_summary && can_summarize && !s_.compact &&
      compaction_range(st_.messages, budget.tail_min_assistant, budget.tail_min_bytes, covered)) {
    log_line("ui  the context nears its fold point; summarizing the older events in the background");
    BackgroundSummary background;
    background.for_covered = covered;
    auto shared = background.shared;
    auto ask = model_summary_asker(*s_.io);
    // The lambda captures nothing and gets its own copy of the messages and engine, because the
    // turn goes on changing its list meanwhile. Only the model cache is passed by reference, so
    // the provider state has to outlive the task.
    auto summarizing = [](std::shared_ptr<BackgroundSummary::Shared> out, SummaryAsker ask,
                          providers::ResolvedEngine engine, providers::ModelCache& models, Messages messages,
                          std::optional<Summary> previous) -> Task<void> {
      std::optional<Summary> summary;
      // A failure is swallowed on purpose of the signal below: fit_context() may be waiting for
      // `done`, and an exception that skipped it would leave the turn waiting.
      try {
        summary = co_await compact_conversation(ask, engine, models, messages, previous);
      } catch (...) {
      }
      // The result is written before the signal is raised. The reader looks at it only after the
      // signal, so the two tasks need no lock for it.
      out->result = std::move(summary);
      out->done.request();
    }(shared, std::move(ask), eng, provider_state().models, st_.messages, current);
    // In the task group, so that the exit waits for it like for the turn itself.
    if (s_.runtime)
      s_.runtime->spawn(std::move(summarizing), "background summary");
    else
      asio::co_spawn(co_await asio::this_coro::executor, std::move(summarizing), asio::detached);
    st_.background_summary = std::move(background);
  }
  if (size <= budget.input_bytes || !can_summarize) co_return;

  std::optional<Summary> ready;
  if (st_.background_summary) {
    // A summary already being written is waited for instead of starting a second one over the same
    // events. The handle is copied so that it stays valid until the result has been read.
    auto shared = st_.background_summary->shared;
    if (r_.stop) {
      auto ready_or_stopped = shared->done.wait();
      (void)co_await until_stopped(std::move(ready_or_stopped), *r_.stop);
    } else {
      co_await shared->done.wait();
    }
    // After a stop the signal may still be down, and then the result must not be touched because
    // the task could be writing it.
    if (shared->done.requested() && shared->result) {
      ready = shared->result;
      log_line("ui  the background summary was ready for the fold");
    }
    st_.background_summary.reset();
  }
  auto summary = co_await compact_with(std::move(ready));
  if (!summary) co_return;
  // The prepared summary was made from an earlier state of the list, so the messages added since
  // may still be too many. The size is measured again and, if needed, one fresh compaction
  // follows; a context that is still too long is left to the provider's overflow answer.
  const std::uint64_t again = messages_len(trim_provider_messages(st_.messages, !st_.anthropic, summary, budget).messages);
  if (again > budget.input_bytes) (void)co_await compact_with(std::nullopt);
}

void Turn::prune_if_first() {
  // Acts only when no usable answer has been read. A failure in the first request prunes the
  // thread, while one after a finished tool round leaves it alone.
  if (!st_.round_completed && r_.chat != nullptr) prune_thread_history(*r_.chat, r_.thread_key);
}

// Sets up everything rounds() depends on, in an order that matters: the run id before anything is
// marked with it, the history before the goal prompt, the hand-off decision before the first
// round, and the limits before the first request.
Task<TurnOutcome> Turn::run() {
  st_.anthropic = !r_.engine.openai_compatible();
  if (r_.chat != nullptr) {
    auto id = active_conversation_id(*r_.chat, r_.thread_key);
    if (id) st_.conversation_id = *id;
  }
  const providers::Dialect& dialect = providers::dialect_of(r_.engine);
  // Has to be known before rebuild_tools(), which puts it into the list.
  st_.hosted_search = dialect.hosted_web_search(r_.engine);
  rebuild_tools();

  st_.run_id = process_unique_id();
  // Registers the run as live. run_chat_turn() removes it when the turn is over, and a first line
  // that is ready after that counts as too late.
  started_runs().add(st_.run_id);
  if (r_.chat != nullptr) {
    // rfind with position 0 tests for a prefix. What is said in a room or group counts as outside
    // content from the start of the run.
    if (r_.thread_key.rfind("room:", 0) == 0 || r_.thread_key.rfind("group:", 0) == 0)
      r_.chat->threads.mark_outside_content(st_.run_id, now_ms());
    // Ties the run to its background task, so that questions about the run's lineage reach the
    // task as well.
    if (r_.background_task_id)
      r_.chat->threads.record_run_parent(st_.run_id, "background-" + *r_.background_task_id, now_ms());
    // A queued turn whose text came from outside content makes the run carry it too.
    if (r_.companion_id && !r_.background_task_id &&
        r_.chat->queue.running_turn_carries_outside_content(*r_.companion_id))
      r_.chat->threads.mark_outside_content(st_.run_id, now_ms());
  }
  st_.notes = r_.notes;

  // The thread's messages as the provider reads them: without the program's metadata.
  if (auto system = dialect.system_message(r_.system_text)) st_.messages.push_back(std::move(*system));
  if (r_.chat != nullptr) {
    auto prepared = convert_history_part(provider_messages_for_thread(*r_.chat, r_.thread_key), r_.engine.dialect);
    for (auto& m : prepared) {
      // The stored messages carry the program's own keys, such as the run id and the sharing flag,
      // which are no part of the provider's message format.
      strip_metadata(m);
      if (st_.anthropic) m.erase("quonvelli_goal_internal");
      st_.messages.push_back(std::move(m));
    }
  }
  // The addresses the person just wrote are theirs: fetching one is not the model's choice.
  if (r_.chat != nullptr && r_.companion_id && !r_.background_task_id && !st_.messages.empty() &&
      (r_.thread_key.ends_with(":conversation") || r_.channel_thread)) {
    // At this point the last message is still the one that started the turn. After the goal prompt
    // below has been added, this would look at the wrong one.
    const OrderedJson& last = st_.messages[st_.messages.size() - 1];
    if (last.value("role", std::string()) == "user")
      if (auto content = last.find("content"); content != last.end())
        r_.chat->seen_addresses.record(r_.chat->threads.lineage(st_.run_id), content_text(*content), now_ms());
  }

  // Again two versions: the stored one is marked as internal to the goal and says whether it may
  // be shared, the one for the provider holds only role and content.
  if (r_.goal_prompt) {
    OrderedJson goal = OrderedJson::object();
    goal["role"] = "user";
    goal["content"] = *r_.goal_prompt;
    goal["quonvelli_goal_internal"] = true;
    goal["quonvelli_shared_memory_allowed"] = r_.chat != nullptr && thread_allows_shared_memory(*r_.chat, r_.thread_key);
    co_await append(std::move(goal));
    OrderedJson sent = OrderedJson::object();
    sent["role"] = "user";
    sent["content"] = *r_.goal_prompt;
    st_.messages.push_back(std::move(sent));
  }

  if (r_.recall_text) {
    auto recall = parse_json(*r_.recall_text, "the shared-memory recall");
    // The excerpts are used only if the text parses to an object with a non-empty "memories" list
    // and the thread may read shared memory. In any other case the turn runs without them and
    // reports nothing.
    if (recall && recall->is_object() && recall->contains("memories") && (*recall)["memories"].is_array() &&
        !(*recall)["memories"].empty() && r_.chat != nullptr && thread_allows_shared_memory(*r_.chat, r_.thread_key))
      st_.recall = std::move((*recall)["memories"]);
  }

  add_context_reminders();

  // The suffix ":conversation" is 13 characters long, so the size test asks for at least one
  // character before it. "a:conversation" with 14 passes, the bare suffix does not.
  if (r_.thread_key.size() > 13 && r_.thread_key.ends_with(":conversation") && r_.companion_id)
    st_.steering_key = *r_.companion_id;
  else if (r_.background_task_id)
    st_.steering_key = "task:" + *r_.background_task_id;

  st_.tracker = new_turn_tracker(steady(), !r_.background_task_id.has_value());
  st_.started = steady();
  decide_handoff();

  // The turn's usage record and its limits.
  const std::string companion =
      r_.companion_id ? *r_.companion_id : r_.thread_key.substr(0, r_.thread_key.find('#'));
  st_.usage.events = s_.events;
  st_.usage.run_id = st_.run_id;
  // Threads without a companion id are billed to the part of the thread key before '#': "desk#4"
  // counts as "desk". A key without '#' is used whole, because substr then runs to the end.
  st_.usage.companion = companion;
  st_.usage.thread = r_.thread_key;
  st_.usage.provider = r_.engine.provider;
  st_.usage.model = r_.engine.model;
  st_.usage.at = providers::now_unix_secs();
  st_.usage.started = std::chrono::steady_clock::now();
  providers::LimitCheck limit;
  std::optional<providers::Limits> limits;
  // Bundles both reads into one job for the blocking pool. It writes to locals of this coroutine,
  // which stay in place because the job is awaited right below.
  std::function<void()> read_limits = [&] {
    limit = provider_state().usage.check_monthly_limit(companion);
    if (auto read = provider_state().usage.companion_limits(companion)) limits = std::move(*read);
  };
  co_await store_work(std::move(read_limits));
  // A used-up monthly limit ends the turn before any provider request. No round has run, so no
  // usage is recorded either.
  if (auto* refused = std::get_if<Error>(&limit)) {
    if (r_.chat != nullptr) prune_thread_history(*r_.chat, r_.thread_key);
    co_return error(refused->message);
  }
  // Only a notice for the interface; the turn goes on normally.
  if (auto* near = std::get_if<providers::NearLimit>(&limit); near && s_.events != nullptr)
    s_.events->emit_all("usage-near-limit", OrderedJson{{"companion", companion}, {"share", near->share}});
  // Without limits the budget stays unset, and rounds() skips its budget checks.
  if (limits) st_.usage.reply_budget = providers::reply_budget_of(*limits);

  if (providers::is_cli_engine(r_.engine.provider))
    co_return error("Coding-agent engines cannot run chat turns in this build yet.");

  if (auto planned = co_await hand_off_planned()) co_return std::move(*planned);
  co_return co_await rounds();
}

// One pass is one provider request. An outcome leaves the loop; otherwise the next pass sends a
// request changed by what the last one left in st_, such as tool results, reminders or a new
// engine.
Task<TurnOutcome> Turn::rounds() {
  for (;;) {
    if (st_.rounds >= kRoundLimit) co_return co_await call_without_tools(kBudgetExhaustedNote, true);
    const std::uint64_t index = st_.rounds;
    ++st_.rounds;
    if (stopped()) co_return reply(std::string(kStoppedByUser));

    if (index > 0) {
      if (st_.usage.reply_budget) {
        const std::uint64_t cap = *st_.usage.reply_budget;
        // Cached input counts fully towards the budget, both when written and when read, along
        // with plain input and output.
        const std::uint64_t used = st_.usage.input + st_.usage.cache_read + st_.usage.cache_write + st_.usage.output;
        // With a budget of 100,000 tokens the reminder goes out at 100,000 and the turn is cut at
        // 130,000. One large round can jump from below the first to beyond the second, and then
        // the cut comes without a reminder.
        if (static_cast<double>(cap) * 1.3 <= static_cast<double>(used)) {
          st_.notes.emplace_back("Cut: the reply reached its token budget.");
          st_.usage.cut = true;
          co_return reply(std::string(kBudgetCutReply));
        }
        if (used >= cap && !st_.budget_reminded) {
          st_.budget_reminded = true;
          st_.reminders.emplace_back(kBudgetReminder);
        }
      }
      // Index 0 is excluded above, so in a turn without cut calls the advice is asked for at index
      // 3 and index 6, and then no more.
      if (index % 3 == 0 && st_.decision_advice < 2 && s_.decision_advice) {
        ++st_.decision_advice;
        Json recent = Json::array();
        // Walks backwards, so the newest tool name comes first and at most eight are sent.
        for (auto it = st_.recent_tools.rbegin(); it != st_.recent_tools.rend() && recent.size() < 8; ++it)
          recent.push_back(*it);
        Json state{{"round", index}, {"recentToolNames", recent}};
        auto advice = co_await s_.decision_advice(std::move(state));
        // Advice other than "ask" or "review", or none, adds nothing. Both texts are only
        // reminders, and the loop continues either way.
        if (advice == std::optional<std::string>("ask"))
          st_.reminders.emplace_back(
              "Decision advice: check whether essential user context is missing. Ask only if actual task evidence "
              "confirms a blocker; otherwise continue. This advice does not stop or complete the goal.");
        else if (advice == std::optional<std::string>("review"))
          st_.reminders.emplace_back(
              "Decision advice: review whether the recent actions advanced the user's objective. Verify actual "
              "results; do not repeat completed operations or claim completion from this advice.");
      }
    }

    // Skipped in the first pass, so a subagent gets at least one round before it can leave the
    // foreground.
    if (index > 0)
      if (auto ended = subagent_watch()) co_return reply(std::move(*ended));

    // Steering comes first because a stop or pause word sets the mark that the two hand-off steps
    // below test. In a later place, work that was just stopped could still move to the background.
    co_await take_steering();
    co_await take_follow_ups();
    if (auto moved = co_await hand_off_for_new_request()) co_return std::move(*moved);
    offer_handoff_point(index);

    // Comes after the new messages and before the body, so the size it checks includes them.
    co_await fit_context();
    std::optional<std::string> reference;
    // The council belongs to the requested engine; after a switch to the fallback the rounds go on
    // without it.
    if (r_.engine.council && !st_.fallback) {
      CouncilOutcome consulted = co_await consult();
      if (consulted.stopped) {
        prune_if_first();
        co_return reply(std::string(kStoppedByUser));
      }
      reference = std::move(consulted.reference);
    }
    RoundBody body = build_body(true, std::nullopt, std::move(reference));
    // The time allowed depends on how much output the body permits and on whether the provider may
    // search the web during the call.
    const auto limit_secs = call_time_limit_secs(body_max_tokens(body.json), st_.hosted_search.has_value());
    auto sent = co_await send_watched(std::move(body), std::chrono::seconds(limit_secs), true);
    // The stop flag wins over a message: if both came, the branch below ends the turn.
    if (!sent && st_.cut_by_message && !stopped()) {
      st_.cut_by_message = false;
      log_line("ui  a new message cut the model call in flight");
      // Gives the round back. The next pass has the same index, takes in the new message and uses
      // up nothing of the 250.
      --st_.rounds;
      continue;
    }
    if (!sent) {
      prune_if_first();
      co_return reply(std::string(kStoppedByUser));
    }
    if (!sent->ok()) {
      auto ended = co_await provider_error(sent->error());
      if (ended) co_return std::move(*ended);
      continue;
    }
    const OrderedJson& answer = sent->value();
    // Usage is recorded before the answer is judged, so tokens of refused, incomplete or empty
    // answers count towards the budget as well.
    providers::parse_usage(st_.usage, engine(), answer, st_.fallback.has_value());
    auto ended = co_await judge(answer);
    if (ended) co_return std::move(*ended);
  }
}

// What the provider's failure leaves for the turn: another round with the request changed,
// or the end of the turn with the failure's sentence.
Task<std::optional<TurnOutcome>> Turn::provider_error(const providers::ProviderFailure& failure) {
  using providers::FailureKind;
  const std::string& err = failure.message;
  const bool first_round = st_.rounds == 1;
  // Leaving the switch ends the turn with the provider's message, and returning none asks for
  // another round. Each retry first changes something that closes its own path: the search is
  // dropped, the cap marked as refused, the model remembered, a counter raised or the fallback
  // set. Without that the same failure could repeat until the round limit.
  switch (failure.kind) {
    case FailureKind::kSearchRefused:
      if (!st_.hosted_search) break;
      log_line("ui  the provider refused its web search, using the local one: {}", providers::redact_secrets(err));
      st_.hosted_search.reset();
      rebuild_tools();
      co_return std::nullopt;
    case FailureKind::kOutputLimit:
      // A cap of 4,096 or less cannot be lowered by this retry, so the failure is then final.
      if (st_.max_tokens_refused || st_.round_cap <= 4'096) break;
      st_.max_tokens_refused = true;
      log_line("ui  the provider refused max_tokens {}; retrying with {}", st_.round_cap, 4'096);
      co_return std::nullopt;
    case FailureKind::kImagesRefused:
      // If the model already counts as text-only, or the request held no image, withholding images
      // would send the same request again.
      if (!model_accepts_images(engine().provider, engine().model, image_refusals(), provider_state().models) ||
          !st_.had_images)
        break;
      image_refusals().remember(engine().provider, engine().model);
      log_line("ui  {} refused an image; retrying with the images withheld: {}", engine().model,
               providers::redact_secrets(err));
      co_return std::nullopt;
    case FailureKind::kToolsRefused:
      // Believed only in the first round, before the model has worked with tools in this turn. The
      // engine is remembered, so rebuild_tools() offers it none in later turns.
      if (!first_round) break;
      provider_state().toolless.remember(engine());
      co_return co_await call_without_tools(kToolsRejectedNote, false);
    case FailureKind::kOverflow:
      // Up to three compactions per turn, and only where there is a way to compact. The provider's
      // answer decides here, whatever size fit_context() had estimated.
      if (st_.overflow_retries >= 3 || (!s_.compact && r_.chat == nullptr)) break;
      ++st_.overflow_retries;
      log_line("ui  provider reported a context overflow; compacting and retrying ({}/{})", st_.overflow_retries, 3);
      (void)co_await compact_with(std::nullopt);
      co_return std::nullopt;
    case FailureKind::kQuota:
      if (!st_.fallback && switch_to_fallback()) co_return std::nullopt;
      break;
    default:
      break;
  }
  if (first_round) prune_if_first();
  co_return error(err);
}

// Moves the turn to the companion's fallback model when one is set, differs from the
// engine, speaks the same dialect and has its key.
bool Turn::switch_to_fallback() {
  auto limits = provider_state().usage.companion_limits(st_.usage.companion);
  if (!limits || limits->fallback_provider.empty() || limits->fallback_model.empty()) return false;
  auto fb = providers::resolve_model_engine(limits->fallback_provider, limits->fallback_model, s_.provider_settings);
  // The messages of this turn are already written in one dialect, so the fallback has to speak the
  // same one. An engine with equal provider, model and address is passed over, since it is the one
  // that just ran out.
  if (!fb || fb->dialect != r_.engine.dialect ||
      (fb->provider == r_.engine.provider && fb->model == r_.engine.model && fb->base_url == r_.engine.base_url) ||
      s_.io == nullptr || s_.io->credentials == nullptr)
    return false;
  auto fb_key = providers::provider_api_key(*fb, *s_.io->credentials);
  if (!fb_key) return false;
  log_line("ui  {} has no quota left; switching this turn to the fallback {}", r_.engine.model, fb->model);
  st_.notes.push_back(fmt::format("Switched to the fallback model {}.", fb->model));
  // The state changes only after all checks have passed, so returning false leaves the turn on its
  // engine and the caller reports the original failure.
  st_.fallback = *fb;
  st_.fallback_key = *fb_key;
  st_.usage.fallback = true;
  return true;
}

// The assistant message of a provider answer, without any of the program's own metadata
// keys that the provider put there.
OrderedJson Turn::answer_message(const OrderedJson& answer) const {
  // When the dialect finds no message the result is JSON null. Callers have to allow for that, as
  // humanized() does with its object test.
  OrderedJson message = providers::dialect_of(engine()).answer_message(answer).value_or(OrderedJson());
  strip_metadata(message);
  return message;
}

// Sorts an answer into a retry, a tool stage or an end. Only pauses, tool calls and final answers
// are stored; incomplete and empty ones leave the thread and the message list as they were, so the
// retry starts from the same point.
Task<std::optional<TurnOutcome>> Turn::judge(const OrderedJson& answer) {
  const providers::Dialect& dialect = providers::dialect_of(engine());
  const auto j = dialect.judge(answer);
  if (st_.anthropic && answer.contains("content") && answer["content"].is_array() &&
      (j.kind == AnswerKind::kFinal || j.kind == AnswerKind::kToolCalls || j.kind == AnswerKind::kPaused)) {
    // The provider's own web search: its progress and the pages it cited.
    const Json content = Json::parse(answer["content"].dump());
    if (s_.events != nullptr)
      handle_server_tool_use(*s_.events, std::nullopt, st_.conversation_id, st_.run_id,
                                        static_cast<std::uint32_t>(std::min<std::uint64_t>(st_.rounds, UINT32_MAX)),
                                        content, now_ms());
    std::vector<providers::WebSource> found;
    providers::collect_web_search_sources(content, found);
    for (auto& w : found) {
      // A page cited in several rounds is listed once, compared by its exact address, and the list
      // stops growing at kMaxTurnSources.
      const bool known = std::any_of(st_.sources.begin(), st_.sources.end(), [&](const Source& x) { return x.url == w.url; });
      if (!known && st_.sources.size() < kMaxTurnSources) st_.sources.push_back(Source{w.title, w.url, w.text});
    }
  }
  switch (j.kind) {
    case AnswerKind::kIncomplete:
      // One retry per turn: the flag is not cleared by good answers in between, so a second
      // incomplete answer many rounds later also ends the turn.
      if (!st_.incomplete_seen) {
        st_.incomplete_seen = true;
        st_.output_floor = 16'384;
        st_.reminders.emplace_back(kIncompleteReminder);
        co_return std::nullopt;
      }
      co_return error(std::string(kIncompleteTwice));
    case AnswerKind::kRefusal:
      co_return error(j.refusal);
    case AnswerKind::kPaused: {
      // Five pauses are continued, counted over the whole turn; the sixth ends it.
      if (st_.pause_count >= 5) co_return error("The provider's web search kept pausing without finishing.");
      ++st_.pause_count;
      // The partial answer must be the last message of the next request, because the provider
      // picks up its work from there.
      co_await store_assistant(dialect.answer_message(answer).value_or(OrderedJson::object()));
      if (auto c = answer.find("container"); c != answer.end() && c->is_object())
        if (auto id = c->find("id"); id != c->end() && id->is_string()) st_.container = id->get<std::string>();
      st_.paused = true;
      st_.round_completed = true;
      co_return std::nullopt;
    }
    case AnswerKind::kEmpty: {
      // Nothing more needs saying after a GIF or a reaction, so the turn ends with an empty reply
      // and no retry.
      if (st_.visible_sent) co_return reply(std::string());
      const bool cut = dialect.truncated(answer);
      if (st_.empty_retries < 2) {
        ++st_.empty_retries;
        log_line("ui  the model settled without visible content, retrying the same turn ({}/{}{})", st_.empty_retries,
                 2, cut ? ", the output budget ran out" : "");
        if (cut) st_.output_floor = 16'384;
        // The wait grows with each try: 500 ms before the first retry and 1,000 ms before the
        // second. A third empty answer is an error.
        co_await wait(std::chrono::milliseconds(500 * st_.empty_retries));
        co_return std::nullopt;
      }
      prune_if_first();
      co_return error(providers::budget_spent_thinking_error(cut));
    }
    case AnswerKind::kToolCalls:
      // Cleared so that the next round sends reminders, takes steering messages and can be cut
      // again.
      st_.paused = false;
      st_.round_completed = true;
      co_return co_await tool_stage(answer);
    case AnswerKind::kFinal:
      break;
  }
  st_.paused = false;
  st_.round_completed = true;
  OrderedJson message = answer_message(answer);
  std::string final_text = j.text;
  // Runs before the copies below are made. The message sent on, the stored one and the reply
  // therefore all carry the same text.
  if (auto better = co_await humanized(message)) final_text = std::move(*better);
  OrderedJson sent = message;
  st_.messages.push_back(std::move(sent));
  message["quonvelli_run_id"] = st_.run_id;
  if (st_.anthropic && !st_.sources.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& src : st_.sources) list.push_back(source_json(src));
    message["quonvelli_sources"] = std::move(list);
  }
  co_await append(std::move(message));
  if (blank(final_text)) {
    if (r_.chat != nullptr) prune_thread_history(*r_.chat, r_.thread_key);
    co_return error("No response text.");
  }
  co_return reply(std::move(final_text));
}

// A final answer of a steered turn in a plain text shape goes through the humanizer pass; its
// text replaces the answer's own in `message`.
Task<std::optional<std::string>> Turn::humanized(OrderedJson& message) {
  // Needs a steering key, so only conversations and background tasks pass. Any unusual message
  // shape returns none and keeps the answer as the model wrote it.
  if (!st_.steering_key || r_.chat == nullptr || !message.is_object()) co_return std::nullopt;
  OrderedJson* slot = nullptr;
  auto content = message.find("content");
  if (content == message.end()) co_return std::nullopt;
  if (st_.anthropic) {
    // Only an answer of exactly one text block without citations is rewritten. Citations belong to
    // the original wording, and several blocks could not be replaced by one text.
    if (!content->is_array() || content->size() != 1) co_return std::nullopt;
    OrderedJson& part = (*content)[0];
    if (!part.is_object() || part.value("type", std::string()) != "text" || part.contains("citations") ||
        !part.contains("text") || !part["text"].is_string())
      co_return std::nullopt;
    // Points into `message`, so the message must not be rebuilt before the new text is written
    // through it at the end.
    slot = &part["text"];
  } else {
    // An absent, null or empty tool_calls field counts as no calls.
    if (message.contains("tool_calls") && !message["tool_calls"].is_null() &&
        !(message["tool_calls"].is_array() && message["tool_calls"].empty()))
      co_return std::nullopt;
    if (!content->is_string() || blank(content->get<std::string>())) co_return std::nullopt;
    slot = &*content;
  }
  std::vector<std::string> recent;
  (void)read_thread_messages(*r_.chat, r_.thread_key,
                             [&recent](const std::vector<StoredMessage>& messages) { recent = recent_user_texts_of(messages); });
  ReplyRewriter rewrite;
  if (s_.io != nullptr && s_.io->credentials != nullptr)
    rewrite = [io = s_.io, eng = engine()](std::string system, std::string user) -> Task<Result<std::string>> {
      auto generated = co_await providers::model_generate(*io, std::chrono::milliseconds(kRewriteLimit), eng,
                                                          std::move(system), std::move(user), "rewrite", 2'048);
      if (!generated) co_return std::move(generated).error();
      co_return std::move(generated->reply_text);
    };
  auto better = co_await humanize_reply(slot->get<std::string>(), std::move(recent), std::move(rewrite), r_.stop);
  // Changed in place and also returned, because judge() needs the same text for its reply.
  if (better) *slot = *better;
  co_return better;
}

// The closing request for two cases. With `budget` the round limit was reached and work already
// done is in the thread, so a failed call or a blank answer still becomes a friendly reply;
// without it the model refused tools in the first round and those become errors.
Task<TurnOutcome> Turn::call_without_tools(std::string_view note, bool budget) {
  RoundBody body = build_body(false, std::string(note));
  // The body may still hold these keys although it was built without tools, and erasing a key that
  // is absent does nothing.
  body.json.erase("tools");
  body.json.erase("fallbacks");
  auto sent = co_await send_watched(std::move(body), 90s);
  // Cutting by new messages is off for this call, so none can only mean a stop.
  if (!sent) co_return reply(std::string(kStoppedByUser));
  if (!sent->ok()) {
    if (budget)
      co_return reply(
          "I reached the tool-call budget before finishing. The completed tool steps remain in this conversation; ask "
          "me to continue.");
    if (r_.chat != nullptr) prune_thread_history(*r_.chat, r_.thread_key);
    co_return error("The model returned no response text.");
  }
  const OrderedJson& answer = sent->value();
  providers::parse_usage(st_.usage, engine(), answer, st_.fallback.has_value());
  const providers::Dialect& dialect = providers::dialect_of(engine());
  auto answered = dialect.answer_message(answer);
  if (!answered) {
    if (budget) co_return error("Unexpected API response.");
    co_return error("The model returned no response text.");
  }
  OrderedJson message = std::move(*answered);
  const std::string text = dialect.message_text(message);
  if (blank(text)) {
    if (budget) co_return reply("I reached the tool-call budget before finishing. Ask me to continue in this conversation.");
    if (r_.chat != nullptr) prune_thread_history(*r_.chat, r_.thread_key);
    co_return error("The model returned no response text.");
  }
  strip_metadata(message);
  // Set after stripping, which would remove it. The message goes to the thread only; there is no
  // further round that would need it in st_.messages.
  message["quonvelli_run_id"] = st_.run_id;
  if (st_.anthropic && budget && !st_.sources.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& src : st_.sources) list.push_back(source_json(src));
    message["quonvelli_sources"] = std::move(list);
  }
  co_await append(std::move(message));
  co_return reply(text);
}

// The voices read the request as it stands: the messages and the reminders of this round.
Task<CouncilOutcome> Turn::consult() {
  // Works on a copy, so the reminders added for the voices do not enter the turn's own messages.
  std::vector<OrderedJson> request = st_.messages.list();
  const providers::Dialect& dialect = providers::dialect_of(engine());
  if (!st_.paused)
    for (const auto& reminder : st_.reminders) request.push_back(dialect.user_text(reminder));
  CouncilTurn turn;
  turn.io = s_.io;
  turn.chat = r_.chat;
  turn.events = s_.events;
  turn.thread_key = r_.thread_key;
  turn.conversation_id = st_.conversation_id;
  turn.run_id = st_.run_id;
  turn.round = st_.rounds;
  turn.stop = r_.stop;
  turn.reports_progress = !r_.background_task_id.has_value();
  turn.now_ms = s_.now_ms;
  // The request and the turn description are locals of this coroutine and stay in place until the
  // consultation has ended.
  CouncilOutcome out = co_await consult_council(council_, *r_.engine.council, request, turn);
  co_return out;
}

// ---- Hand-off of long work --------------------------------------------------------------

// Decided once: only a companion's own conversation turn that offers subagents, outside a
// goal and a background task, may move its work to the background.
void Turn::decide_handoff() {
  // The subagent tool can be offered in two places, the plain name list and the tool list with
  // definitions; either one is enough.
  bool offers_subagent = std::find(r_.tool_names.begin(), r_.tool_names.end(), "subagent") != r_.tool_names.end();
  if (r_.tool_list)
    for (const auto& entry : r_.tool_list->entries)
      if (entry.definition.value("name", std::string()) == "subagent") offers_subagent = true;
  st_.may_handoff = !r_.goal_prompt && r_.companion_id && !r_.background_task_id && s_.hand_off &&
                    r_.chat != nullptr && (r_.thread_key.ends_with(":conversation") || r_.channel_thread) &&
                    offers_subagent;
  // Sets the flag as well, so later steps that test only no_handoff, such as tool_stage(), also
  // stay inline.
  if (!st_.may_handoff) {
    st_.no_handoff = true;
    return;
  }
  // Without a request text there would be nothing to give to the background task.
  if (latest_request().empty()) st_.no_handoff = true;
}

// Dereferences the chat without a test, so it may be called only where a chat is known to exist.
// The hand-off steps meet this through may_handoff.
std::string Turn::latest_request() const {
  std::string out;
  (void)read_thread_messages(*r_.chat, r_.thread_key,
                             [&out](const std::vector<StoredMessage>& messages) { out = latest_user_text_of(messages); });
  return out;
}

void Turn::offer_handoff_point(std::uint64_t index) {
  if (!st_.may_handoff || st_.no_handoff || st_.handoff_point_passed || st_.mark != kShortNone || stopped()) return;
  // Both thresholds have to be passed, the number of rounds and the time since the start. Many
  // quick rounds or one slow round alone do not trigger it.
  if (index < kHandoffPointRound || steady() - st_.started < kHandoffPointAfter) return;
  st_.handoff_point_passed = true;
  // This only asks the model. The move itself happens in hand_off_acknowledged(), when the next
  // answer with tool calls arrives.
  st_.reminders.emplace_back(kHandoffPointReminder);
  log_line("ui  an inline run passed the handoff point; asked to continue in the background");
}

Task<std::optional<std::string>> Turn::channel_step_line(std::string request, std::string_view instruction) {
  LineAsker ask;
  if (s_.io != nullptr && s_.io->credentials != nullptr) ask = step_line_asker(*s_.io, engine());
  std::string excerpt;
  if (auto messages = load_thread_messages(*r_.chat, r_.thread_key)) excerpt = recent_thread_excerpt_of(*messages, 6);
  auto line = co_await write_step_line(ask, std::move(request), std::move(excerpt), {}, instruction);
  co_return line;
}

// Reads the companion id without a test, which holds because may_handoff requires one. The
// messages the person added, the notes and recent tool output go along, so the task knows what was
// done so far.
HandOff Turn::channel_hand_off(std::string request, std::string line) {
  HandOff h;
  h.thread_key = r_.thread_key;
  h.run_id = st_.run_id;
  h.companion_id = *r_.companion_id;
  h.latest_user_text = request;
  h.task_text = request;
  h.line = std::move(line);
  h.steered = st_.steered;
  h.notes = st_.notes;
  h.recent_output = recent_tool_output(st_.messages.list());
  h.origin = channel_origin_of(r_.thread_key, request);
  return h;
}

Task<std::optional<TurnOutcome>> Turn::hand_off_planned() {
  if (!r_.channel_thread || r_.chat == nullptr) co_return std::nullopt;
  // The route is the decision model's for this message: taken whether or not it is used.
  const std::uint8_t route = r_.chat->thread_states.take_route(r_.thread_key);
  if (!st_.may_handoff || st_.no_handoff || route != 2) co_return std::nullopt;
  const std::string request = latest_request();
  auto line = co_await channel_step_line(request, kLongRouteInstruction);
  // Failing here or at the queue leaves no_handoff untouched. The turn begins inline and can still
  // be moved later.
  if (!line) co_return std::nullopt;
  auto queued = s_.hand_off(channel_hand_off(request, *line));
  if (!queued) co_return std::nullopt;
  // Recorded only after the task is queued, so a later step does not believe the person has heard
  // a line that was not used.
  first_lines_sent().put(r_.thread_key, *line);
  log_line("ui  the decision model planned long work; it went to the background at once");
  st_.notes.push_back(fmt::format("Handed to background task {}.", *queued));
  co_return reply(*line);
}

Task<std::optional<TurnOutcome>> Turn::hand_off_for_new_request() {
  if (!r_.channel_thread || !st_.may_handoff || st_.no_handoff || st_.mark != kShortNone || stopped())
    co_return std::nullopt;
  if (!s_.new_request_waiting || !s_.new_request_waiting(r_.thread_key)) co_return std::nullopt;
  const std::string request = latest_request();
  // If the person already got a first line in this turn, it serves as the line of the task, and
  // the turn then ends with the quiet reply so the person does not read it twice.
  std::optional<std::string> line = first_lines_sent().find(r_.thread_key);
  const bool already_said = line.has_value();
  if (!line) line = co_await channel_step_line(request, kGrewLongInstruction);
  if (!line) {
    // Besides ending further attempts, this flag keeps the waiting request from cutting the next
    // model call. Otherwise the same message would cut call after call while the turn stays
    // inline.
    st_.no_handoff = true;
    co_return std::nullopt;
  }
  first_lines_sent().put(r_.thread_key, *line);
  log_line("ui  the person wrote again; the running work moved to the background");
  auto queued = s_.hand_off(channel_hand_off(request, *line));
  if (!queued) {
    st_.no_handoff = true;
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
  std::vector<std::string> allowed;
  if (r_.tool_list)
    for (const auto& entry : background::tool_definitions_for_run(*r_.tool_list, false, false).entries)
      allowed.push_back(entry.definition.value("name", std::string()));
  // A single call that may not run in the background is enough to stay inline, and so is an
  // undecided result. The decision then holds for the rest of the turn.
  if (providers::all_names_allowed(names, allowed) != std::optional<bool>(true)) {
    st_.no_handoff = true;
    co_return std::nullopt;
  }
  // Returns without setting no_handoff: the turn has just not run long enough yet, and a later
  // round may pass this test.
  if (!st_.handoff_point_passed && !providers::is_account_provider_key(engine().key_name)) co_return std::nullopt;

  const std::string request = latest_request();
  std::vector<std::string> running;
  for (const auto& call : calls) running.push_back(providers::label_with_preview(call.name, dump_json(call.arguments)));
  LineAsker ask;
  if (s_.io != nullptr && s_.io->credentials != nullptr) ask = step_line_asker(*s_.io, engine());
  auto line = co_await background_work_line(ask, *r_.chat, r_.thread_key, request, running, trim(text),
                                            st_.handoff_point_passed);
  // None means that no line could be made and the work stays here. An empty line is different: the
  // hand-off goes ahead and the reply is the quiet one.
  if (!line) {
    st_.no_handoff = true;
    co_return std::nullopt;
  }
  HandOff h;
  h.thread_key = r_.thread_key;
  h.run_id = st_.run_id;
  h.companion_id = *r_.companion_id;
  h.latest_user_text = request;
  h.task_text = request;
  h.line = *line;
  h.steered = st_.steered;
  h.notes = st_.notes;
  h.recent_output = recent_tool_output(st_.messages.list());
  if (r_.channel_thread) h.origin = channel_origin_of(r_.thread_key, request);
  auto queued = s_.hand_off(h);
  if (!queued) {
    st_.no_handoff = true;
    co_return std::nullopt;
  }
  cancel_quick_line_tasks(r_.chat->thread_states, r_.thread_key);
  // The calls of the answer run in the task; the thread keeps each call paired.
  const providers::Dialect& dialect = providers::dialect_of(engine());
  // These results go to the thread only, since no further request is made in this turn. Each call
  // is answered as not executed, so the thread has no call without a result when it is read again.
  OrderedJson pending = OrderedJson::array();
  for (const auto& call : calls) {
    providers::ToolResultParts result;
    result.call_id = call.id;
    result.result = providers::not_executed_result(fmt::format("the work continues in background task {}", *queued))
                        .value("content", std::string());
    result.failed = true;
    if (auto tool = dialect.tool_result(result, pending)) co_await append(std::move(*tool));
  }
  if (auto results = dialect.close_tool_results(std::move(pending))) co_await append(std::move(*results));
  // When the line equals the answer's own text, that text is already stored with the tool calls,
  // and adding it would show it twice.
  if (!line->empty() && *line != trim(text)) {
    append_ack_after_message(*r_.chat, r_.thread_key, *line, st_.run_id, std::nullopt);
    emit_chat_history_changed(s_.events, r_.thread_key);
  }
  st_.notes.push_back(fmt::format("Handed to background task {}.", *queued));
  co_return reply(line->empty() ? std::string(kQuietHandoff) : *line);
}

Task<std::optional<TurnOutcome>> Turn::hand_off_channel_subagent(const std::vector<ToolCall>& calls,
                                                                 const std::string& call_id) {
  // None here lets the subagent call run like any other tool.
  if (!st_.may_handoff) co_return std::nullopt;
  Json arguments = nullptr;
  for (const auto& call : calls)
    if (call.id == call_id) arguments = Json::parse(call.arguments.dump());
  const std::string request = latest_request();
  LineAsker ask;
  if (s_.io != nullptr && s_.io->credentials != nullptr) ask = step_line_asker(*s_.io, engine());
  HandOff h = channel_hand_off(request, std::string());
  std::string line;
  // Keeps the line that was finally chosen. The hand-off structure starts with an empty one and is
  // moved away, so this is how the text gets back for the reply.
  HandOffRunner run = [&](const HandOff& handed) {
    line = handed.line;
    return s_.hand_off(handed);
  };
  auto handed = co_await hand_off_channel_turn(ask, *r_.chat, r_.channel_thread, std::move(h), std::move(arguments), run);
  // Two levels of result: an empty outer one means this call is not for the channel route and runs
  // as usual; an empty inner one means the hand-off was tried and failed, which closes the matter
  // for this turn.
  if (!handed) co_return std::nullopt;
  if (!*handed) {
    st_.no_handoff = true;
    co_return std::nullopt;
  }
  const std::string task_id = **handed;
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
  // Stored after the tool results, because the results have to follow their calls directly and the
  // assistant's line comes next.
  co_await store_assistant(dialect.assistant_text(line));
  emit_chat_history_changed(s_.events, r_.thread_key);
  st_.notes.push_back(fmt::format("Handed to background task {}.", task_id));
  co_return reply(line);
}

// Once per turn, before its tools run, the person of a live chat thread, a room or a channel
// chat hears what the companion is about to do. A background task's or a goal's turn says
// nothing here.
Task<void> Turn::say_turn_first_line(const std::vector<ToolCall>& calls, const std::string& text) {
  if (r_.chat == nullptr || !r_.companion_id || r_.background_task_id || r_.goal_prompt) co_return;
  // The destinations are tried in order: the channel, then a room, then a live chat thread. If
  // none applies, nothing is said and the flag stays down.
  const bool channel = s_.channel_lines.route && s_.channel_lines.route(r_.thread_key).has_value();
  RoomLinePoster room;
  if (!channel && s_.room_first_line) room = s_.room_first_line(r_.thread_key);
  if (!channel && !room && !r_.chat->thread_states.find(r_.thread_key)) co_return;
  // Set before a line exists, so there is one attempt per turn even when it produces nothing.
  st_.first_line_said = true;
  std::vector<std::string> running;
  for (const auto& call : calls) running.push_back(providers::label_with_preview(call.name, dump_json(call.arguments)));
  LineAsker ask;
  if (s_.io != nullptr && s_.io->credentials != nullptr) ask = step_line_asker(*s_.io, engine());
  FirstLineStart started;
  if (channel)
    started = say_channel_first_line(*r_.chat, s_.channel_lines, std::move(ask), r_.thread_key, text, std::move(running));
  else if (room)
    started = say_room_first_line(*r_.chat, std::move(ask), r_.thread_key, st_.run_id, text, std::move(running),
                                  std::move(room));
  else
    started = say_first_line(*r_.chat, s_.events, std::move(ask), r_.thread_key, st_.run_id, text, std::move(running));
  // The late part runs beside the tools and does not hold them up.
  if (!started.late) co_return;
  if (s_.runtime)
    s_.runtime->spawn(std::move(*started.late), "first line");
  else
    asio::co_spawn(co_await asio::this_coro::executor, std::move(*started.late), asio::detached);
}

// ---- Tool-call stage --------------------------------------------------------------------

std::string error_result(std::string_view text) { return dump_json(Json{{"error", text}}); }

// Stores the answer, tries to move the work to the background, and otherwise runs the calls in
// order. The answer has to be stored first, because both a hand-off and the calls add results that
// must follow it.
Task<std::optional<TurnOutcome>> Turn::tool_stage(const OrderedJson& answer) {
  const providers::Dialect& dialect = providers::dialect_of(engine());
  OrderedJson message = answer_message(answer);
  const std::vector<ToolCall> calls = dialect.tool_calls(message);
  const std::string text = dialect.message_text(message);

  // Some models repeat the text of a send_message call as plain content. If both are equal after
  // their dashes are normalized, the content is set to null and the call alone delivers it.
  if (!st_.anthropic && !blank(text)) {
    // The person gets the text of a send_message call once.
    const std::string said = replace_dashes(text);
    for (const auto& call : calls)
      if (call.name == "send_message" && call.arguments.is_object() && call.arguments.contains("text") &&
          call.arguments["text"].is_string() && replace_dashes(call.arguments["text"].get<std::string>()) == said)
        message["content"] = nullptr;
  }
  {
    OrderedJson sent = message;
    st_.messages.push_back(std::move(sent));
    OrderedJson stored = message;
    stored["quonvelli_run_id"] = st_.run_id;
    if (st_.anthropic && !st_.sources.empty()) {
      OrderedJson list = OrderedJson::array();
      for (const auto& src : st_.sources) list.push_back(source_json(src));
      stored["quonvelli_sources"] = std::move(list);
    }
    co_await append(std::move(stored));
  }

  // At most one background subagent call runs in an answer, the first; the others wait.
  std::optional<std::string> background_call_id;
  // The test for an empty id makes the first match win. Further background calls in the same
  // answer are told that a task was scheduled first.
  for (const auto& call : calls)
    if (!background_call_id && providers::is_background_subagent_call(call.name, Json::parse(call.arguments.dump())))
      background_call_id = call.id;
  const bool background_subagent = background_call_id.has_value();
  std::optional<std::string> background_line;
  // A background subagent call brings its own acknowledgment, so the intent is not shown beside
  // it.
  if (!blank(text) && !background_subagent) publish_intent(text);

  std::optional<std::string> stop_text;
  if (r_.chat != nullptr)
    r_.chat->threads.remember_taint(r_.thread_key, r_.chat->threads.outside_content_seen(st_.run_id), now_ms());

  // Has to happen before any tool runs: a hand-off answers all calls as not executed, which would
  // be wrong for one that had already acted.
  if (st_.mark == kShortNone && !stopped() && !background_subagent && !st_.no_handoff) {
    auto handed = co_await hand_off_acknowledged(calls, text);
    if (handed) co_return std::move(*handed);
  }
  if (st_.mark == kShortNone && !stopped() && background_subagent && r_.channel_thread && !st_.no_handoff) {
    auto handed = co_await hand_off_channel_subagent(calls, *background_call_id);
    if (handed) co_return std::move(*handed);
  }
  if (!st_.first_line_said && st_.mark == kShortNone && !stopped() && !background_subagent)
    co_await say_turn_first_line(calls, text);

  const ToolExecutors& executors = s_.tools != nullptr ? *s_.tools : no_tool_executors();
  ToolContext context;
  context.thread_key = r_.thread_key;
  context.run_id = st_.run_id;
  context.conversation_id = st_.conversation_id;
  context.companion_id = r_.companion_id;
  context.round = st_.rounds;
  context.stop = r_.stop;
  context.tool_list = r_.tool_list;
  context.background_task_id = r_.background_task_id;
  context.engine = &r_.engine;
  context.channel_turn = r_.channel_thread;
  // Taken once, before the prefetch and the calls. All calls of this answer see the same value,
  // even if one of them reads outside content.
  if (r_.chat != nullptr) context.outside_read_before = r_.chat->threads.outside_content_seen(st_.run_id);

  std::map<std::string, ToolOutcome> prefetched;
  // With a background subagent call the other calls are skipped, so fetching their results ahead
  // would be wasted work.
  if (!background_subagent) {
    auto fetched = co_await prefetch_light_tool_calls(executors, calls, context);
    prefetched = std::move(fetched);
  }

  OrderedJson pending_results = OrderedJson::array();
  // Each call gets exactly one result, in the order of the answer, whether it ran or not. The
  // branches below only choose which; leaving a call out would make the next request unpaired.
  for (const auto& call : calls) {
    ToolOutcome outcome;
    bool ran = false;
    // Checked before each call, so a stop during the second of four tools still lets that one
    // finish and cancels the third and fourth. The first reason recorded stays the closing text.
    if ((stopped() || st_.mark == kShortStop) && !stop_text)
      stop_text = is_portuguese(s_.interface_language) ? "Parei." : "Stopped.";
    if (st_.mark == kShortPause && !stop_text)
      stop_text = is_portuguese(s_.interface_language) ? "Pausei aqui." : "Paused here.";
    // Comes before the stop text and affects the remaining calls only; the ones that already ran
    // keep their results. The waiting message itself is left for take_steering().
    if (st_.steering_key && r_.chat && r_.chat->threads.has_waiting_text(*st_.steering_key)) {
      // The person wrote again: the next round reads it before more work is done.
      outcome.result =
          providers::not_executed_result("skipped to process an incoming message").value("content", std::string());
    } else if (background_call_id && call.id != *background_call_id) {
      outcome.result =
          providers::not_executed_result("a background task was scheduled first").value("content", std::string());
    } else if (stop_text) {
      outcome.result = providers::not_executed_result(*stop_text).value("content", std::string());
      report_tool_cancelled(s_.events, st_.conversation_id, call.id, st_.rounds, call.name,
                            r_.background_task_id ? st_.run_id : std::string());
    } else if (call.argument_error) {
      outcome.result = error_result(*call.argument_error);
    } else if (call.arguments.is_null()) {
      outcome.result = error_result("Tool arguments are missing. No action was taken.");
    } else {
      st_.recent_tools.push_back(call.name);
      // A result fetched ahead is used once and then removed. A second call with the same id would
      // find nothing here and be dispatched normally.
      if (auto it = prefetched.find(call.id); it != prefetched.end()) {
        outcome = std::move(it->second);
        prefetched.erase(it);
      } else {
        auto dispatched = co_await dispatch_tool_call(executors, call, context);
        outcome = std::move(dispatched);
      }
      ran = true;
    }
    // Worked out before the result text is moved into `result` further down.
    const bool failed = tool_result_is_error(outcome.result);
    // Only calls that ran leave notes and sources or count for the loop guard. Skipped and
    // malformed ones just get their result text.
    if (ran) {
      if ((call.name == "send_gif" || call.name == "react_to_message") && !failed) st_.visible_sent = true;
      // The person has the turn's message now: work it handed to the background may start.
      if (call.name == "send_message" && !failed) acknowledge_background();
      if (background_call_id && call.id == *background_call_id)
        background_line = scheduled_line(Json::parse(call.arguments.dump()), outcome.result);
      // Once one of these tools has succeeded, files or the system may have changed. A task that
      // starts again from the person's request could repeat that, so the turn finishes inline.
      if ((call.name == "file_write" || call.name == "file_patch" || call.name == "apply_patch" ||
           call.name == "terminal") &&
          !failed)
        st_.no_handoff = true;
      if (call.name == "web_search") add_search_sources(outcome.result, st_.sources);
      if (call.name == "web_fetch") add_fetch_source(outcome.result, st_.sources);
      st_.notes.push_back(fmt::format("{} tool `{}`.", failed ? "Failed" : "Called", call.name));
      const std::string args_text = dump_json(call.arguments);
      // A denied call is not counted as a failure, so a person who declines several actions does
      // not make the guard think the model is stuck.
      auto verdict = loop_guard_check(st_.tracker, call.name, args_text, failed && !tool_result_denied(outcome.result),
                                      steady());
      if (verdict.kind == GuardVerdictKind::kStop) {
        st_.notes.push_back(fmt::format("Stopped at `{}`: a loop guard ended the turn.", call.name));
        // Setting the text makes the loop answer the remaining calls as cancelled, and the turn
        // then ends with the guard's message.
        stop_text = verdict.text;
      } else if (verdict.kind == GuardVerdictKind::kRemind) {
        st_.reminders.push_back(verdict.text);
      }
    }

    providers::ToolResultParts result;
    result.call_id = call.id;
    result.result = std::move(outcome.result);
    result.failed = failed;
    // Images go along only with a successful result. The type is read from the bytes themselves,
    // with PNG assumed when it is not recognized.
    if (!failed)
      for (const auto& bytes : outcome.images)
        result.images.push_back({sniff_image_mime(bytes).value_or("image/png"), base64_encode(bytes)});
    // Depending on the dialect, a result is its own message at once or is collected in
    // pending_results and comes out as one message after the loop. Both paths add it to the
    // request and to the thread.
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

  // Tested before the scheduled line, so a stop that came after scheduling wins. Storing the text
  // makes the thread end with an assistant message instead of bare tool results.
  if (stop_text) {
    co_await store_assistant(dialect.assistant_text(*stop_text));
    co_return reply(*stop_text);
  }
  if (background_line) {
    // The acknowledgment is the turn's answer; once the person sees it the task goes ahead.
    co_await store_assistant(dialect.assistant_text(*background_line));
    emit_chat_history_changed(s_.events, r_.thread_key);
    acknowledge_background();
    co_return reply(*background_line);
  }
  // The results and any reminders are in place, so rounds() sends them with the next request.
  co_return std::nullopt;
}

}  // namespace

// One empty instance for the whole program, created on first use. Returning a reference is fine
// because it lives until exit.
const ToolExecutors& no_tool_executors() {
  static const ToolExecutors none;
  return none;
}

Task<TurnOutcome> run_chat_turn(TurnServices& services, TurnRequest request) {
  // The Turn uses io without testing it in many places, so this check has to stay first.
  if (services.io == nullptr) co_return Error("The chat turn has no way to reach the model provider.");
  // The companion's own devices stay awake while the turn may drive them, however it ends.
  std::optional<bots::DeviceUseGuard> devices;
  std::optional<bots::BrowserUseGuard> browser;
  // Both guards are locals of this coroutine, so they are released after a normal end, an error or
  // an exception. They read the companion id here because the request is moved into the Turn
  // below.
  if (request.companion_id && services.device_uses != nullptr) {
    devices.emplace(*services.device_uses, *request.companion_id);
    browser.emplace(*services.device_uses, *request.companion_id);
  }
  auto turn = std::make_unique<Turn>(services, std::move(request));
  TurnOutcome outcome = co_await turn->run();
  // A turn that told the person mid-way has let its tasks go already.
  if (!turn->background_acknowledged()) {
    // Covers turns that did not acknowledge on their own way. The guard is given both callbacks,
    // one for letting the scheduled work go ahead and one for giving it up.
    background::BackgroundAckGuard guard(turn->run_id(), services.acknowledge_background, services.abandon_background);
    // An error outcome also acknowledges, so work scheduled before a late failure still goes
    // ahead. Only a reply that is exactly kStoppedByUser leaves the guard without acknowledgment.
    if (!outcome || outcome->text != kStoppedByUser) guard.acknowledge();
  }
  // A first line that comes after this is too late for the turn.
  started_runs().remove(turn->run_id());
  // Runs after the outcome is known, when finish() has already written the duration into the usage
  // record.
  co_await turn->record_receipt();
  co_return outcome;
}

}  // namespace qv::chat
