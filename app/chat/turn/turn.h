#pragma once
// Internal to the turn loop: one running turn and its state, shared by the files of
// app/chat/turn/ (run and rounds, the round request, sending, judging, the tool stage, the
// hand-off and the first line). Nothing outside them includes it; callers use turn_loop.h.
//
// Thread safety: a Turn is driven by one coroutine at a time; the registries and stores it
// reaches keep their own locks, and none is held across a suspension.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/chat/context.h"
#include "app/chat/council.h"
#include "app/chat/history_views.h"
#include "app/chat/loop_parts.h"
#include "app/chat/turn_marks.h"
#include "app/chat/messages.h"
#include "app/chat/round_view.h"
#include "app/chat/turn/handoff.h"
#include "app/chat/turn_engine.h"
#include "app/chat/turn_loop.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/extension/turn_observer.h"
#include "app/providers/dialect.h"
#include "app/providers/usage.h"

namespace qv::providers {
struct RequestTools;
}  // namespace qv::providers

namespace qv::chat::turn {

inline constexpr std::string_view kMovedToBackgroundReply = "[moved to the background]";

// Text of white space alone, any Unicode white space: the person would see nothing.
inline bool blank(std::string_view text) { return trim(text).empty(); }

// A summary of the older events, prepared on its own task while the turn goes on.
struct BackgroundSummary {
  std::size_t for_covered = 0;  // the thread summary it builds on
  struct Shared {
    StopSignal done;
    std::optional<Summary> result;  // written once, before `done` is raised
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// A round's request body and the kept text of each element of its "messages" (null where a
// message was made or changed for this round).
struct RoundBody {
  OrderedJson json;
  std::vector<const std::string*> message_texts;
  // Where "messages" holds a null stand-in: the turn's message it stands for.
  std::vector<const OrderedJson*> shared_messages;
  std::size_t text_bytes = 0;  // about the length of the body's text; 0: not known
  // When set, a null "tools" stands in for these tools in the dialect's form.
  std::shared_ptr<const providers::RequestTools> tools;
};

// Whether and when the turn may move its work to the background.
struct HandOffState {
  bool allowed = false;       // decided once at the start
  bool closed = false;        // no more hand-off in this turn
  bool point_passed = false;  // the turn was reminded that it may hand off
  std::chrono::steady_clock::time_point started;
};

// How often each kind of retry has been taken; each is bounded.
struct RetryCounts {
  std::uint64_t empty = 0;
  std::uint64_t overflow = 0;
  std::uint64_t pauses = 0;
  bool incomplete_seen = false;
  bool max_tokens_refused = false;
};

// The output limits of the coming rounds and the reply's token budget.
struct RoundLimits {
  std::uint32_t output_floor = 4'096;
  std::uint32_t round_cap = 4'096;
  bool budget_reminded = false;
  std::uint64_t trimmed_size = 0;
};

// What the person writes to the running turn.
struct Steering {
  std::optional<std::string> key;  // the waiting-text key the turn takes from; none: not steered
  std::uint8_t mark = kShortNone;  // kShortStop or kShortPause once the person said so
  std::vector<std::string> steered;
  bool cut_by_message = false;  // the last call was dropped for a new message
};

// Where the thread's history sits in the turn's messages, to be kept for the next turn.
struct LoadedHistory {
  std::size_t from = 0;
  std::size_t count = 0;
  bool keepable = false;
  WalkPoint made_from;  // of the stored history it was made from
};

struct TurnLoopState {
  std::string conversation_id;
  SizedMessages messages;
  LoadedHistory history;
  // The tools offered (`Turn::offered_tools`): the request's own list while the engine takes
  // it as it is, so no copy of it is made, else `own_tools`, the list changed for the engine.
  bool tools_as_requested = false;
  SharedJsonList own_tools;
  // The offered tools in `tools_dialect`'s request form, with its text and length: taken once
  // per tool set, not on every round (none while `tools_dialect` is null).
  const providers::Dialect* tools_dialect = nullptr;
  std::shared_ptr<const providers::RequestTools> request_tools;
  std::uint64_t tools_bytes = 0;
  std::optional<OrderedJson> hosted_search;
  std::vector<std::string> reminders;
  std::vector<std::string> recent_tools;
  std::vector<Source> sources;
  std::vector<std::string> notes;
  std::uint64_t rounds = 0;
  std::uint64_t rounds_observed = 0;  // the last round index the observers were shown
  std::optional<providers::ResolvedEngine> fallback;
  std::string fallback_key;
  std::optional<std::string> container;
  TurnTracker tracker;
  HandOffState handoff;
  RetryCounts retries;
  RoundLimits limits;
  Steering steering;
  std::optional<Json> recall;  // the recalled shared memories
  bool recall_allowed = true;  // the consent and the thread still allow them, as read before the call
  std::optional<std::string> task_lines;  // the conversation's open background tasks, read each round
  std::optional<BackgroundSummary> background_summary;
  bool paused = false;
  bool plan_reminded = false;
  bool visible_sent = false;
  bool had_images = false;
  bool round_completed = false;
  bool recall_reported = false;
};

// What the turn's start reads from the stores in its one trip to the blocking pool.
struct StartReads {
  KeptView kept;  // the provider's view the thread's last turn left
  HistoryMatch match;
  WalkPoint read_at;  // the stored history as the start read it
  bool history = false;  // the thread has stored messages
  std::string context;   // the context block of a companion's own turn
  std::vector<std::string> user_texts;
  std::string request;  // the latest request, when the turn may hand off
};

// The provider rounds of one turn, in the turn's frame (which outlives it).
class Turn {
 public:
  explicit Turn(TurnFrame& frame) : f_(frame), s_(frame.services()), r_(frame.request()) {}

  Task<TurnOutcome> run();
  // Hands the thread's history, as the provider read it, to the thread's next turn; the
  // turn's messages lose it, so this comes after the turn has ended.
  void keep_history_view();

 private:
  // ---- Run and rounds (run.cpp)
  Task<TurnOutcome> rounds();
  // The reply's token budget before a later round; a reply when the budget cut the turn.
  Task<std::optional<TurnOutcome>> check_round_budget();
  // The observers' advice before round `index` (the decision model's among them).
  Task<void> advise_round(std::uint64_t index);
  // The decision-model consultations of the turn so far, as its "decision-model" step.
  void publish_decisions();
  // The conversation, the model list, the history, the context blocks, the latest request
  // and the usage limits, read together.
  Task<void> read_start(StartReads& reads);
  Task<void> load_history(StartReads& reads);
  TurnOutcome finish(TurnOutcome outcome);
  TurnOutcome reply(std::string text) { return finish(TurnReply{std::move(text), st_.notes, st_.rounds, f_.intents()}); }
  TurnOutcome error(std::string text) { return finish(Error(std::move(text))); }
  Task<void> store_work(std::function<void()> work) { return f_.store_work(std::move(work)); }
  Task<void> wait(std::chrono::nanoseconds d);
  // Stored messages are written on the blocking pool, never on an I/O thread.
  Task<void> append(OrderedJson message);
  Task<void> store_assistant(OrderedJson message);
  Task<void> prune_if_first();
  // Drops the turn's message from the thread (store work).
  Task<void> prune_history();
  Task<void> spawn(Task<void> task, const char* name) { return f_.spawn(std::move(task), name); }
  Task<void> acknowledge_background() { return f_.acknowledge_background(); }

  // ---- The round request (request.cpp)
  RoundBody build_body(bool with_tools, std::optional<std::string> extra_system,
                       std::optional<std::string> reference = std::nullopt);
  // The messages the round sends: trimmed, repaired, images placed for the model, and the
  // round's own texts added; `body_of` joins the council's reference and makes the body.
  RoundView round_view(bool with_tools);
  RoundBody body_of(RoundView view, bool with_tools, std::optional<std::string> extra_system,
                    std::optional<std::string> reference);
  void rebuild_tools();
  // The turn's list holds a local `web_search` the provider's own search may replace.
  bool offers_local_search() const;
  const SharedJsonList& offered_tools() const { return st_.tools_as_requested ? r_.tools : st_.own_tools; }
  std::optional<Summary> thread_summary() const;
  void store_thread_summary(const Summary& summary);
  // The context blocks a companion's own turn sends with every round; `reads` has them.
  bool wants_context_reminders() const;
  void add_context_reminders(StartReads& reads);
  void report_recall();
  Task<void> fit_context();
  // What may change between calls: the conversation's open tasks and whether the recalled
  // memories may still go out.
  Task<void> read_round_state();
  bool recall_still_allowed() const;
  Task<std::optional<Summary>> compact_with(std::optional<Summary> ready);

  // ---- Sending (sending.cpp)
  // Sends one body, watching the stop flag; none when the person stopped the turn.
  // A round's own call (`cut_on_arrival`) is also cut by a new message for the turn.
  Task<std::optional<providers::ProviderResult<OrderedJson>>> send_watched(RoundBody body,
                                                                           std::chrono::milliseconds limit,
                                                                           bool cut_on_arrival = false);
  Task<void> take_steering();
  Task<void> take_follow_ups();
  // A message the person wrote during the turn, as it joins the request and the thread.
  Task<void> add_user_text(const std::string& text);
  // For a foreground subagent's turn: the reply that ends it when the person stopped the
  // parent or wrote to it, or the child ran too long for the foreground.
  std::optional<std::string> subagent_watch();

  // ---- Judging answers (answer.cpp)
  Task<std::optional<TurnOutcome>> judge(const OrderedJson& reply);
  // The background task that runs this turn, read from its store; none for any other turn.
  Task<std::optional<TurnTask>> running_task();
  Task<std::optional<TurnOutcome>> provider_error(const providers::ProviderFailure& failure);
  Task<TurnOutcome> call_without_tools(std::string_view note, bool budget);
  // Stores the final answer `message`, through the humanizer first on a steered turn; the
  // reply's new text, or none when it stays as it came.
  Task<std::optional<std::string>> store_final(OrderedJson message);
  OrderedJson answer_message(const OrderedJson& answer) const;
  Task<bool> switch_to_fallback();
  // The council's advice for the coming call of a council engine; stopped ends the turn.
  Task<CouncilOutcome> consult(const RoundView& view);
  // The pages the turn found go with a stored answer, where its dialect keeps them.
  void attach_sources(OrderedJson& message) const;

  // ---- The tool stage (tool_stage.cpp)
  Task<std::optional<TurnOutcome>> tool_stage(const OrderedJson& reply);

  // ---- The hand-off (handoff.cpp)
  void decide_handoff(const StartReads& reads);
  // The person's latest request in the thread, read in place (empty without one).
  Task<std::string> latest_request();
  Task<std::optional<HandedOff>> hand_off_to_background(HandOff h, HandOffSettle settle = {});
  void offer_handoff_point(std::uint64_t index);
  // The planned long route: a channel turn the decision model judged long goes to the
  // background before its first round. None: the turn goes on inline.
  Task<std::optional<TurnOutcome>> hand_off_planned();
  // A new request in the channel chat while the turn works moves the work to the background.
  Task<std::optional<TurnOutcome>> hand_off_for_new_request();
  Task<std::optional<std::string>> channel_step_line(std::string request, std::string_view instruction);
  HandOff hand_off_of(std::string request, std::string line);
  Task<std::optional<TurnOutcome>> hand_off_acknowledged(const std::vector<ToolCall>& calls, const std::string& text);
  // A channel turn's background subagent call: the work goes to a task that reports to the
  // chat, with the call's prompt and acknowledgment. None: the call runs as usual.
  Task<std::optional<TurnOutcome>> hand_off_channel_subagent(const std::vector<ToolCall>& calls,
                                                             const std::string& call_id);
  // The answer's calls run in the task `task_id`: each gets its result here, so the thread
  // keeps every call paired.
  Task<void> settle_calls_handed_off(const std::vector<ToolCall>& calls, const std::string& task_id);

  // ---- First lines (first_line.cpp)
  Task<void> say_turn_first_line(const std::vector<ToolCall>& calls, const std::string& text);
  // The asker of step and first lines on the turn's engine; empty without credentials.
  LineAsker line_asker() const;

  std::chrono::steady_clock::time_point steady() const { return s_.time->steady(); }
  std::uint64_t now_ms() const;
  const providers::ResolvedEngine& engine() const { return st_.fallback ? *st_.fallback : r_.engine; }
  const providers::Dialect& dialect() const { return providers::dialect_of(engine()); }
  const std::string& key() const { return st_.fallback ? st_.fallback_key : r_.api_key; }
  bool stopped() const { return f_.stopped(); }
  ImageRefusals& image_refusals() { return s_.image_refusals ? *s_.image_refusals : own_image_refusals_; }
  providers::ProvidersState& provider_state() const;

  TurnFrame& f_;
  TurnServices& s_;
  TurnRequest& r_;
  TurnLoopState st_;
  CouncilTurnState council_;
  ImageRefusals own_image_refusals_;
};

}  // namespace qv::chat::turn
