#pragma once
// What runs a turn, and what every way of running one shares. `run_chat_turn` makes the
// turn's `TurnFrame`, chooses the installed `TurnEngine` that runs turns of the request's
// engine (today the provider rounds; coding agents plug in beside them), and lets it run in
// the frame:
//
//   engines.add(std::make_unique<MyEngine>());   // refuses a name already there
//   // per turn, inside run_chat_turn:
//   TurnFrame frame(services, std::move(request));
//   auto outcome = co_await engine->run(frame);
//   co_await frame.finish(outcome);
//
// The frame owns the run id, the companion's device guards, the receipt with the usage
// limits, the background acknowledgment, the first line and the stop; an engine reads the
// request and services through it and writes the receipt's counts.
//
// Thread safety: a frame belongs to one turn and is driven by one coroutine at a time. The
// engines are installed before the first turn and only read afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/bots/device_uses.h"
#include "app/chat/turn_loop.h"
#include "app/core/result.h"
#include "app/providers/usage.h"

namespace qv::chat {

// What the person hears when no installed engine runs turns of the request's engine.
inline constexpr std::string_view kNoCodingAgentEngine = "Coding-agent engines cannot run chat turns in this build yet.";

// What a turn hands to the background with its request when it moves its work there.
struct HandOffWork {
  std::vector<ToolCall> calls;  // what the turn was about to run
  std::string text;             // what it wrote with them
  bool running_long = false;    // the turn was reminded that it may hand off
  std::vector<std::string> steered;
  std::vector<std::string> notes;
  std::string recent_output;
  LineAsker ask;
  // Runs once the side turn started, before the announcement is stored: what the thread
  // still needs (the calls' results, the turn's text). Empty: nothing.
  HandOffSettle settle;
};

class TurnFrame {
 public:
  // Gives the turn its run id, marks what the run carries (outside content, the background
  // task it runs for), and holds the companion's devices awake while it runs.
  TurnFrame(TurnServices& services, TurnRequest request);
  TurnFrame(const TurnFrame&) = delete;
  TurnFrame& operator=(const TurnFrame&) = delete;

  TurnServices& services() const { return s_; }
  TurnRequest& request() { return r_; }
  const TurnRequest& request() const { return r_; }
  const std::string& run_id() const { return run_id_; }
  bool stopped() const { return r_.stop && r_.stop->requested(); }

  // The turn's usage record, stored as its receipt when the turn ends.
  providers::TokenUsage& usage() { return usage_; }
  // Starts the receipt's clock and reads the companion's usage limits: the refusal when the
  // monthly limit is reached (the windows hear when it is near).
  Task<Result<void>> open_receipt();
  // `open_receipt` in its steps, for an engine that reads the limits together with other
  // store work: the clock's start, the read (store work), then the check.
  void start_receipt();
  void read_receipt_limits();
  Result<void> receipt_opened();

  // The person has heard about the work the turn handed to the background: its scheduled
  // tasks go ahead; starting them is store work. Once per turn, unless a call that can
  // carry work to the background ran since (`work_handed_over`): that work waits for the
  // next acknowledgment or the turn's end.
  Task<void> acknowledge_background();
  void work_handed_over() { handed_over_since_acknowledgment_ = true; }
  bool background_acknowledged() const { return background_acknowledged_; }

  // Once per turn, before its tools run, the person of a live chat thread, a room or a
  // channel chat hears what the companion is about to do, written by `ask`. A background
  // task's or a goal's turn says nothing here.
  Task<void> say_first_line(const std::vector<ToolCall>& calls, const std::string& text, LineAsker ask);
  bool first_line_said() const { return first_line_said_; }

  // Text the model wrote before its tool calls, shown live as the turn's intent and kept for
  // its reply; a background task's turn shows none.
  Task<void> publish_intent(const std::string& text);
  const std::vector<std::string>& intents() const { return intents_; }

  // Whether the turn may move its work to a background task: a companion's own conversation
  // or channel turn that offers the tool carrying work there, outside a goal and a task.
  bool may_hand_off() const;
  // The tools a background task may run, when the turn may hand off and has a request to
  // work on; none otherwise.
  Task<std::optional<std::vector<std::string>>> hand_off_names();
  std::vector<std::string> background_tool_names() const;
  // The request the turn works on: the person's latest request in the thread when the turn
  // first asked (store work; empty without one), so a message steered in later is not it.
  Task<std::string> latest_request();
  // Notes the request the turn's start read, unless one is noted already.
  void keep_request(std::string request);
  // The hand-off of the turn's request with the line the person heard.
  HandOff hand_off_of(std::string request, std::string line) const;
  // Moves the turn's work to a side turn of its conversation (`begin_hand_off`, then the side
  // turn's start, then `settle`, then `end_hand_off`): the task and the turn's reply. None
  // when the reply cannot announce the work or the side turn could not start (logged): the
  // turn goes on itself.
  Task<std::optional<HandedOff>> hand_off_to_background(HandOff hand_off, HandOffSettle settle = {});
  // The same with the line the person hears for the work: the model's own text, or one
  // written for it (`background_work_line`). None also when no line came.
  Task<std::optional<HandedOff>> hand_off_work(HandOffWork work);

  // Runs store work off the I/O threads, on the runtime's blocking pool; in place without one.
  Task<void> store_work(std::function<void()> work);
  // Runs `task` in the runtime's task group, so the exit waits for it; detached without one.
  Task<void> spawn(Task<void> task, const char* name);

  // After the engine's run: the background tasks not acknowledged yet go ahead unless the
  // person stopped the turn (then they are abandoned), a later first line is too late, and
  // the receipt is stored (a turn that read no reply leaves none).
  Task<void> finish(const TurnOutcome& outcome);

 private:
  TurnServices& s_;
  TurnRequest r_;
  std::string run_id_;
  std::optional<bots::DeviceUseGuard> devices_;
  std::optional<bots::BrowserUseGuard> browser_;
  providers::TokenUsage usage_;
  providers::LimitCheck limit_;
  std::optional<providers::Limits> limits_;
  bool background_acknowledged_ = false;
  bool handed_over_since_acknowledgment_ = false;
  bool first_line_said_ = false;
  std::vector<std::string> intents_;
  std::optional<std::string> request_;
};

class TurnEngine {
 public:
  virtual ~TurnEngine() = default;
  // Unique among the installed engines.
  virtual std::string_view name() const = 0;
  // Whether it runs turns on this engine.
  virtual bool runs(const providers::ResolvedEngine& engine) const = 0;
  // The turn's rounds, from its history to its reply; every failure is a sentence.
  virtual Task<TurnOutcome> run(TurnFrame& frame) const = 0;
};

// The installed engines; a turn runs on the first that runs its kind.
class TurnEngines {
 public:
  // Refuses an empty engine and a name already installed.
  Result<void> add(std::unique_ptr<TurnEngine> engine);
  const TurnEngine* engine_for(const providers::ResolvedEngine& engine) const;

 private:
  std::vector<std::unique_ptr<TurnEngine>> engines_;
};

// The provider rounds: a loop of model calls with tool calls in between, for every engine
// that speaks a provider's API.
std::unique_ptr<TurnEngine> provider_rounds_engine();

}  // namespace qv::chat
