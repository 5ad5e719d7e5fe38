// One companion turn on a coding-agent program: the bridge token and its registration, the
// child with its prompt, the loop over its output lines, the bridge requests and the ticks
// that watch for a stop, a pause and the time limit, and the reply at the end.

#include "app/cli_chat/cli_turn.h"

#include <deque>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/async/race.h"
#include "app/async/stop_signal.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/loop_parts.h"
#include "app/chat/messages.h"
#include "app/chat/thread_store.h"
#include "app/chat/tool_dispatch.h"
#include "app/chat/turn/handoff.h"
#include "app/coding/cli_bridge.h"
#include "app/coding/cli_engine.h"
#include "app/coding/cli_events.h"
#include "app/coding/plan_windows.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "app/core/utf8.h"
#include "app/extension/turn_observer.h"
#include "app/ipc/events.h"
#include "app/platform/process_asio.h"
#include "app/providers/chat.h"
#include "app/providers/reply_reading.h"
#include "app/providers/usage.h"

namespace qv::cli_chat {

namespace {

namespace fs = std::filesystem;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kConversationalTools[] = {"send_message", "react_to_message", "send_gif",
                                                     "update_plan",  "remember",         "skill_read",
                                                     "quonvelli_guide", "check_back"};

bool conversational(std::string_view name) {
  for (auto tool : kConversationalTools)
    if (tool == name) return true;
  return false;
}

bool blank(std::string_view text) { return trim(text).empty(); }

struct StreamEnd {};
struct Tick {};
struct Exited {};
using TurnEvent = std::variant<std::string, StreamEnd, coding::BridgeRequest, Tick, Exited>;

// How long a hand-off waits for the text the program wrote before its call.
constexpr std::chrono::milliseconds kHandOffTextWait{1500};
constexpr std::string_view kMovedToBackground = "This request moved to a background worker; stop here.";

// How long output may still come once the program itself has exited: a process that left
// its group and holds standard output open must not keep the turn to its time limit.
constexpr std::chrono::seconds kAfterExitWait{5};
using EventChannel = asio::experimental::concurrent_channel<void(error_code, TurnEvent)>;

// Why the turn must end now, as the ticks find it.
enum class Halt { none, stopped, deadline };

struct Watch {
  std::function<Clock::time_point()> now;
  Clock::time_point deadline;
  const StopSignal* stop = nullptr;
  const settings::Shared* settings = nullptr;  // its `paused_all` stops the turn
  StopSignal raised;  // raised once a halt is found, so the wait for the program's exit ends
  Halt halt = Halt::none;

  void check() {
    if (halt != Halt::none) return;
    if ((stop != nullptr && stop->requested()) || (settings != nullptr && settings->settings().paused_all))
      halt = Halt::stopped;
    else if (now() >= deadline)
      halt = Halt::deadline;
    if (halt != Halt::none) raised.request();
  }
};

// Every line of the program's standard output, then its end.
Task<void> read_lines(Descriptor& out, EventChannel& events) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    pending.append(buffer, n);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto [failed] =
          co_await events.async_send(error_code(), TurnEvent(std::move(line)), asio::as_tuple(asio::use_awaitable));
      if (failed) co_return;
    }
    if (ec) break;
  }
  if (!pending.empty())
    (void)co_await events.async_send(error_code(), TurnEvent(std::move(pending)), asio::as_tuple(asio::use_awaitable));
  (void)co_await events.async_send(error_code(), TurnEvent(StreamEnd{}), asio::as_tuple(asio::use_awaitable));
}

Task<void> forward_requests(coding::CliTurnQueue& queue, EventChannel& events) {
  for (;;) {
    auto request = co_await queue.next();
    if (!request) co_return;
    auto [ec] = co_await events.async_send(error_code(), TurnEvent(std::move(*request)),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Looks for a halt every tick; a tick that finds the loop busy (a tool call running) is
// dropped, the halt is not, and the loop acts on it once it is free.
// Ticks run on the real clock; the deadline is read from the turn's (injectable) clock.
Task<void> tick(EventChannel& events, Watch& watch) {
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kCliTurnTick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    watch.check();
    (void)events.try_send(error_code(), TurnEvent(Tick{}));
  }
}

Task<void> watch_exit(platform::ChildProcess& child, EventChannel& events) {
  (void)co_await platform::async_wait_exit(child);
  (void)co_await events.async_send(error_code(), TurnEvent(Exited{}), asio::as_tuple(asio::use_awaitable));
}

Task<void> producers(Descriptor& out, coding::CliTurnQueue& queue, EventChannel& events, Watch& watch,
                     platform::ChildProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  auto lines = read_lines(out, events);
  auto requests = forward_requests(queue, events);
  auto ticks = tick(events, watch);
  auto exit = watch_exit(child, events);
  co_await (std::move(lines) && std::move(requests) && std::move(ticks) && std::move(exit));
}

class CliTurn {
 public:
  CliTurn(chat::TurnFrame& frame, const CliTurnServices& services)
      : f_(frame), s_(frame.services()), r_(frame.request()), cli_(services),
        engine_(coding::find_cli_engine(r_.engine.provider)), name_(r_.engine.label) {}

  Task<chat::TurnOutcome> run();

 private:
  Clock::time_point now() const { return s_.time->steady(); }
  Error failure(std::string text) const { return Error(std::move(text)); }

  Task<chat::TurnOutcome> loop(platform::ChildProcess& child, Descriptor& out, coding::CliTurnQueue& queue);
  Task<std::optional<chat::TurnOutcome>> handle(TurnEvent event, platform::ChildProcess& child);
  void apply(const coding::CliEvent& event);
  // A live-assist turn's text reaches the island as the program writes it, under the
  // request's id.
  void announce_live(std::string_view piece) const;
  OrderedJson tools_list() const;
  Task<std::optional<chat::TurnOutcome>> call_tool(coding::BridgeRequest request, platform::ChildProcess& child);
  // Moves the work to a background task at the call `call`; none when it could not go.
  Task<std::optional<chat::TurnOutcome>> hand_off(const chat::ToolCall& call, coding::BridgeRequest& request,
                                                  platform::ChildProcess& child);
  Task<void> wait_for_text();
  chat::TurnReply reply_of(std::string text) const {
    return chat::TurnReply{std::move(text), r_.notes, std::max<std::uint64_t>(1, f_.usage().rounds), f_.intents()};
  }
  std::optional<chat::TurnOutcome> halted(platform::ChildProcess& child);
  Task<chat::TurnOutcome> outcome(platform::ChildProcess& child, const std::string& tail);
  Task<void> store_reply(const std::string& text);

  chat::TurnFrame& f_;
  chat::TurnServices& s_;
  chat::TurnRequest& r_;
  const CliTurnServices& cli_;
  const coding::CliEngine& engine_;
  std::string name_;

  Watch watch_;
  std::string answer_;
  std::optional<std::string> result_;
  std::optional<std::string> error_;
  coding::ReplyPieces pieces_;
  // The tools whose call moves the work to the background; none: the turn keeps it.
  std::optional<std::vector<std::string>> hand_off_names_;
  bool work_seen_ = false;  // a call that decides about the hand-off has come
  bool handed_off_ = false;
  EventChannel* events_ = nullptr;
  std::deque<TurnEvent> deferred_;  // requests that came while a hand-off waited for text
  std::uint64_t calls_ = 0;
  chat::TurnTracker tracker_;
  bool stream_ended_ = false;
  std::optional<Clock::time_point> exited_at_;  // on the real clock
};

std::optional<chat::TurnOutcome> CliTurn::halted(platform::ChildProcess& child) {
  if (watch_.halt == Halt::none) return std::nullopt;
  child.kill();
  if (watch_.halt == Halt::stopped) {
    chat::TurnReply stopped = reply_of(std::string(chat::kStoppedByUser));
    stopped.steps = 1;
    return stopped;
  }
  error_ = fmt::format("{} ran for 25 minutes without finishing, so I stopped it.", name_);
  stream_ended_ = true;
  return std::nullopt;
}

void CliTurn::announce_live(std::string_view piece) const {
  if (piece.empty() || s_.events == nullptr || !r_.live_evidence || !r_.live_evidence->live_request_id) return;
  s_.events->emit_to("island", "live-assist-token",
                     providers::live_assist_token_payload(*r_.live_evidence->live_request_id, piece));
}

void CliTurn::apply(const coding::CliEvent& event) {
  const std::size_t before = answer_.size();
  if (event.text) {
    if (!answer_.empty()) answer_ += "\n\n";
    answer_ += *event.text;
  }
  if (event.delta) answer_ += *event.delta;
  announce_live(std::string_view(answer_).substr(before));
  if (event.result) result_ = *event.result;
  if (event.error) error_ = *event.error;
  if (event.usage) {
    OrderedJson reply = OrderedJson::object();
    reply["usage"] = *event.usage;
    providers::parse_usage(f_.usage(), r_.engine, reply, false);
  }
  if (event.rate_limits) {
    const Json report = Json(*event.rate_limits);
    auto window = coding::read_rate_limit_windows("claude-code", report,
                                                  static_cast<std::int64_t>(providers::now_unix_secs()));
    ipc::EventSink* events = s_.events;
    if (window)
      coding::save_usage_window(providers::open_usage_db(), *window, [events](std::string_view name, const OrderedJson& payload) {
        if (events != nullptr) events->emit_all(name, payload);
      });
  }
}

OrderedJson CliTurn::tools_list() const {
  OrderedJson tools = OrderedJson::array();
  for (const auto& definition : r_.tools) {
    if (!definition.is_object()) continue;
    OrderedJson tool = OrderedJson::object();
    tool["name"] = definition.value("name", OrderedJson());
    tool["description"] = definition.value("description", OrderedJson());
    auto schema = definition.find("input_schema");
    tool["inputSchema"] = schema != definition.end() ? *schema : OrderedJson{{"type", "object"}};
    tools.push_back(std::move(tool));
  }
  OrderedJson result = OrderedJson::object();
  result["tools"] = std::move(tools);
  return result;
}

bool has_tool(const SharedJsonList& tools, std::string_view name) {
  for (const auto& definition : tools)
    if (definition.is_object() && definition.value("name", OrderedJson()) == name) return true;
  return false;
}

Task<std::optional<chat::TurnOutcome>> CliTurn::call_tool(coding::BridgeRequest request, platform::ChildProcess& child) {
  const Json& params = request.params;
  std::string name;
  if (params.is_object() && params.contains("name") && params["name"].is_string()) name = params["name"];
  if (!has_tool(r_.tools, name)) {
    request.reply.fail(fmt::format("`{}` is not one of this companion's tools.", name));
    co_return std::nullopt;
  }
  chat::ToolCall call;
  call.name = name;
  call.arguments = params.is_object() && params.contains("arguments") ? OrderedJson(params["arguments"])
                                                                      : OrderedJson::object();
  if (!work_seen_ && hand_off_names_) {
    const std::optional<bool> moves = providers::all_names_allowed({name}, *hand_off_names_);
    if (moves == std::optional<bool>(true)) {
      auto handed = co_await hand_off(call, request, child);
      if (handed) co_return handed;
    }
    if (moves) work_seen_ = true;
  } else {
    work_seen_ = true;
  }
  const std::string arguments = dump_json(call.arguments);
  if (!f_.first_line_said() && !conversational(name)) {
    chat::LineAsker ask;
    if (s_.io != nullptr && s_.io->credentials != nullptr) ask = chat::step_line_asker(*s_.io, r_.engine);
    const std::vector<chat::ToolCall> calls{call};
    co_await f_.say_first_line(calls, trim(answer_), std::move(ask));
  }
  if (auto piece = pieces_.take(answer_)) co_await f_.publish_intent(*piece);
  call.id = fmt::format("cli-{}", ++calls_);

  std::string conversation;
  if (r_.chat != nullptr)
    if (auto id = chat::active_conversation_id(*r_.chat, r_.thread_key)) conversation = *id;
  chat::ToolContext context = chat::tool_context_of(r_, f_.run_id(), std::move(conversation), calls_);
  const chat::ToolExecutors& executors = s_.tools != nullptr ? *s_.tools : chat::no_tool_executors();
  // The call runs to its end: a stop, a pause or the time limit found meanwhile ends the turn
  // at the first round after it, once the program has the call's result.
  tools::ToolResult ran = co_await chat::run_tool_call(executors, call, context);

  const bool failed = chat::tool_result_is_error(ran.text);
  r_.notes.push_back(fmt::format("{} tool `{}`.", failed ? "Failed" : "Called", name));
  if (s_.observers != nullptr) s_.observers->on_tool_result({f_.run_id(), name, failed});
  auto verdict = chat::loop_guard_check(tracker_, name, arguments, failed && !chat::tool_result_denied(ran.text), now());
  // A picture goes with the result, also with a failed one: it may show why the call failed.
  const std::string* image = ran.picture ? &*ran.picture : nullptr;
  request.reply.answer(coding::bridge_tool_result(ran.text, image, failed));
  if (verdict.kind == chat::GuardVerdictKind::kStop) {
    r_.notes.push_back(fmt::format("Stopped at `{}`: a loop guard ended the turn.", name));
    error_ = verdict.text;
    child.kill();
  }
  co_return std::nullopt;
}

// Reads the stream until it carries text, for at most `kHandOffTextWait`; requests that
// come meanwhile wait their turn.
Task<void> CliTurn::wait_for_text() {
  const Clock::time_point until = Clock::now() + kHandOffTextWait;
  while (blank(answer_) && !result_ && !stream_ended_ && Clock::now() < until && events_ != nullptr) {
    auto [ec, event] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto* line = std::get_if<std::string>(&event))
      apply(coding::parse_cli_event(engine_.id, *line));
    else if (std::holds_alternative<StreamEnd>(event))
      stream_ended_ = true;
    else if (std::holds_alternative<Exited>(event))
      exited_at_ = Clock::now();
    else if (std::holds_alternative<coding::BridgeRequest>(event))
      deferred_.push_back(std::move(event));
  }
}

Task<std::optional<chat::TurnOutcome>> CliTurn::hand_off(const chat::ToolCall& call, coding::BridgeRequest& request,
                                                         platform::ChildProcess& child) {
  co_await wait_for_text();
  chat::HandOffWork work;
  work.calls = {call};
  work.text = trim(answer_);
  work.notes = r_.notes;
  if (s_.io != nullptr && s_.io->credentials != nullptr) work.ask = chat::step_line_asker(*s_.io, r_.engine);
  // What the program wrote before the call stays in the thread, as a provider's answer does.
  const std::string written = work.text;
  work.settle = [this, written](const std::string&) -> Task<void> {
    if (!blank(written)) co_await store_reply(written);
  };
  auto handed = co_await f_.hand_off_work(std::move(work));
  if (!handed) co_return std::nullopt;
  request.reply.fail(std::string(kMovedToBackground));
  child.kill();
  handed_off_ = true;
  r_.notes.push_back(handed->note());
  co_return reply_of(handed->reply);
}

Task<std::optional<chat::TurnOutcome>> CliTurn::handle(TurnEvent event, platform::ChildProcess& child) {
  if (auto* line = std::get_if<std::string>(&event)) {
    apply(coding::parse_cli_event(engine_.id, *line));
  } else if (std::holds_alternative<StreamEnd>(event)) {
    stream_ended_ = true;
  } else if (std::holds_alternative<Exited>(event)) {
    exited_at_ = Clock::now();
  } else if (std::holds_alternative<Tick>(event)) {
    if (exited_at_ && Clock::now() - *exited_at_ >= kAfterExitWait) stream_ended_ = true;
  } else if (auto* request = std::get_if<coding::BridgeRequest>(&event)) {
    if (request->method == "tools/list") {
      request->reply.answer(tools_list());
    } else if (request->method == "tools/call") {
      auto ended = co_await call_tool(std::move(*request), child);
      co_return ended;
    } else {
      request->reply.fail(fmt::format("Unsupported method {}.", request->method));
    }
  }
  co_return std::nullopt;
}

Task<chat::TurnOutcome> CliTurn::loop(platform::ChildProcess& child, Descriptor& out, coding::CliTurnQueue& queue) {
  auto executor = co_await asio::this_coro::executor;
  EventChannel events(executor, coding::kBridgeQueueRoom);
  events_ = &events;
  auto main = [&]() -> Task<chat::TurnOutcome> {
    while (!stream_ended_ || !deferred_.empty()) {
      watch_.check();
      if (auto ended = halted(child)) co_return std::move(*ended);
      TurnEvent event;
      if (!deferred_.empty()) {
        event = std::move(deferred_.front());
        deferred_.pop_front();
      } else {
        if (stream_ended_) break;
        auto [ec, received] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        event = std::move(received);
      }
      auto ended = co_await handle(std::move(event), child);
      if (ended) co_return std::move(*ended);
    }
    // The program may still be finishing after its output ended; a halt ends that wait too.
    auto exited = platform::async_wait_exit(child);
    auto status = co_await until_stopped(std::move(exited), watch_.raised);
    if (!status) {
      if (auto ended = halted(child)) co_return std::move(*ended);
    }
    co_return chat::TurnReply{};
  };
  auto serving = main();
  auto served = producers(out, queue, events, watch_, child);
  auto which = co_await first_of(std::move(serving), std::move(served));
  events_ = nullptr;
  events.close();
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return chat::TurnReply{};
}

Task<void> CliTurn::store_reply(const std::string& text) {
  if (r_.chat == nullptr) co_return;
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = text;
  message["quonvelli_run_id"] = f_.run_id();
  co_await chat::append_message_on(s_.runtime, *r_.chat, r_.thread_key, std::move(message));
}

// Whether a line of standard error says the program is not signed in. "logged in" and
// "log in" too: the programs write "Error: not logged in", which holds neither "login" nor "auth".
bool signed_out(std::string_view lower) {
  for (std::string_view word : {"login", "auth", "logged in", "log in"})
    if (lower.find(word) != std::string_view::npos) return true;
  return false;
}

// The last non-blank line of the program's standard error.
std::string last_line(std::string_view tail) {
  std::string found;
  while (!tail.empty()) {
    const std::size_t end = tail.find('\n');
    std::string_view line = tail.substr(0, end);
    tail = end == std::string_view::npos ? std::string_view() : tail.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) found = std::string(line);
  }
  return found;
}

Task<chat::TurnOutcome> CliTurn::outcome(platform::ChildProcess& child, const std::string& tail) {
  const std::string answer = result_ && !blank(*result_) ? *result_ : answer_;
  std::string reply;
  if (error_) {
    if (blank(answer)) co_return failure(*error_);
    reply = fmt::format("{}\n\n{}", answer, *error_);
  } else if (!blank(answer)) {
    reply = answer;
  } else {
    const std::string line = last_line(tail);
    const std::string lower = to_lower(line);
    const platform::ExitStatus status = child.wait();
    if (signed_out(lower))
      co_return failure(fmt::format("{} is not signed in. Open a terminal, run `{}` once and sign in, then try again.",
                                    name_, engine_.program));
    if (status.code != 0 && !line.empty()) co_return failure(fmt::format("{} stopped: {}", name_, line));
    co_return failure(fmt::format("{} returned no answer.", name_));
  }
  co_await store_reply(reply);
  co_return reply_of(std::move(reply));
}

// The standard-error tail, handed over when its reader ends.
struct TailSlot {
  std::string text;
  StopSignal done;
};

constexpr std::chrono::seconds kTailWait{5};

// The tail once the program's standard error has ended; a process that outlived the
// program's group and still holds it open does not keep the turn waiting past `kTailWait`.
Task<std::string> tail_of(std::shared_ptr<TailSlot> tail) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kTailWait);
  auto waited = [](asio::steady_timer& t) -> Task<void> {
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto timing = waited(timer);
  (void)co_await until_stopped(std::move(timing), tail->done);
  co_return tail->done.requested() ? tail->text : std::string();
}

Task<chat::TurnOutcome> CliTurn::run() {
  if (auto opened = co_await f_.open_receipt(); !opened) co_return failure(opened.error().message);
  hand_off_names_ = co_await f_.hand_off_names();
  // The search, the folders, the files of the command and the thread's prompt are read and
  // written on the blocking pool.
  std::optional<fs::path> program;
  Result<fs::path> folder = fail("");
  std::optional<std::string> folder_error;
  std::function<void()> find = [&] {
    program = coding::find_cli_program(engine_.program);
    if (!program) return;
    if (auto work = coding::cli_work_dir(); !work) {
      folder_error = work.error().message;
      return;
    }
    folder = coding::new_cli_turn_dir();
  };
  co_await f_.store_work(std::move(find));
  if (!program) co_return failure(fmt::format("{} is not installed on this computer.", name_));
  if (folder_error) co_return failure(*folder_error);
  if (!folder) co_return folder.error();
  const std::string token = coding::new_bridge_token();
  coding::CliTurnQueue queue;
  // From here on the guard removes the registration (once there is one) and the folder.
  const coding::CliTurnGuard guard(cli_.turns, token, *folder);
  coding::BridgeTurn bridge{r_.engine.provider, r_.engine.model, *program, *folder, token, cli_.hook_program};
  Result<coding::BridgeLaunch> launch = fail("");
  std::string prompt;
  std::function<void()> prepare = [&] {
    launch = coding::prepare_bridge_launch(bridge);
    if (launch) prompt = coding::build_cli_turn_prompt(cli_prompt_parts(r_));
  };
  co_await f_.store_work(std::move(prepare));
  if (!launch) co_return launch.error();
  cli_.turns->insert(token, coding::CliTurnEntry{launch->token_file, queue.sender()});

  auto started = coding::start_engine_program(launch->launch, platform::Stdio::pipe);
  if (!started) co_return failure(fmt::format("{} could not start: {}", name_, started.error().message));
  std::unique_ptr<platform::ChildProcess> child = std::move(*started);
  auto executor = co_await asio::this_coro::executor;
  auto tail = std::make_shared<TailSlot>();
  asio::co_spawn(executor, coding::read_output_tail(std::move(child->stderr_pipe())),
                 [tail](std::exception_ptr, std::string text) {
                   tail->text = std::move(text);
                   tail->done.request();
                 });

  {
    Descriptor in = platform::pipe_stream(executor, std::move(child->stdin_pipe()));
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(prompt), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      child->kill();
      (void)co_await tail_of(tail);
      co_return failure(fmt::format("{} did not take the prompt: {}", name_, ec.message()));
    }
  }
  Descriptor out = platform::pipe_stream(executor, std::move(child->stdout_pipe()));
  watch_.now = [this] { return now(); };
  watch_.deadline = now() + kCliTurnLimit;
  watch_.stop = r_.stop.get();
  watch_.settings = cli_.settings;
  tracker_ = chat::new_turn_tracker(now(), !r_.background_task_id.has_value());

  chat::TurnOutcome looped = co_await loop(*child, out, queue);
  // Requests still queued hear that the turn has ended.
  queue.close();
  if (!looped || looped->text == chat::kStoppedByUser || handed_off_) {
    child->kill();
    (void)co_await tail_of(tail);
    co_return looped;
  }
  if (watch_.halt != Halt::none || error_) child->kill();
  (void)child->wait();
  const std::string errors = co_await tail_of(tail);
  co_return co_await outcome(*child, errors);
}

class CliTurnEngine final : public chat::TurnEngine {
 public:
  explicit CliTurnEngine(CliTurnServices services) : services_(std::move(services)) {}
  std::string_view name() const override { return "coding-agent programs"; }
  bool runs(const providers::ResolvedEngine& engine) const override { return providers::is_cli_engine(engine.provider); }
  Task<chat::TurnOutcome> run(chat::TurnFrame& frame) const override {
    auto turn = std::make_unique<CliTurn>(frame, services_);
    chat::TurnOutcome outcome = co_await turn->run();
    co_return outcome;
  }

 private:
  CliTurnServices services_;
};

}  // namespace

std::unique_ptr<chat::TurnEngine> cli_turn_engine(CliTurnServices services) {
  return std::make_unique<CliTurnEngine>(std::move(services));
}

}  // namespace qv::cli_chat
