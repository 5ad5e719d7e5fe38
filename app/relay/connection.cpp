#include "app/relay/connection.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/approvals/pending.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/coding/hook_questions.h"
#include "app/core/log.h"
#include "app/ipc/events.h"

namespace qv::relay {
namespace {

using boost::system::error_code;
using AnswerChannel = asio::experimental::concurrent_channel<void(error_code, approvals::PendingAnswer)>;

constexpr std::string_view kTurnEnded = "This Quonvelli turn has ended.";

std::string text_field(const OrderedJson& message, const char* key, std::string fallback = {}) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Task<void> wait_for(std::chrono::milliseconds d) { co_await sleep_for(d); }

// The bytes up to the first line feed (all of them when the client closed first), or
// nothing on a read error.
Task<std::optional<std::string>> read_line_bytes(RelaySocket& socket) {
  std::string buffer;
  char chunk[kRelayReadChunk];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buffer.append(chunk, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    if (buffer.find('\n') != std::string::npos || buffer.size() > kRelayLineLimit) break;
  }
  if (auto at = buffer.find('\n'); at != std::string::npos) buffer.resize(at);
  co_return buffer;
}

Task<std::optional<std::string>> read_line(RelaySocket& socket, std::chrono::milliseconds limit) {
  auto reading = read_line_bytes(socket);
  auto timer = wait_for(limit);
  auto which = co_await first_of(std::move(reading), std::move(timer));
  if (which.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

void disconnect(RelaySocket& socket) {
  error_code ignored;
  socket.shutdown(RelaySocket::shutdown_both, ignored);
  socket.close(ignored);
}

Task<void> write_line(RelaySocket& socket, std::string text) {
  text.push_back('\n');
  // A failed write is the hook program's loss; nothing retries it.
  (void)co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Reads and discards until the client closes its end or a read fails: true then, false when
// the wait was cancelled instead.
Task<bool> until_client_gone(RelaySocket& socket, std::size_t chunk_size) {
  std::vector<char> chunk(chunk_size);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec != asio::error::operation_aborted;
  }
}

// ---- Permission requests ----

enum class Phase { first, shown };

struct Received {
  std::optional<approvals::PendingAnswer> answer;  // none: the wait ran out or the channel closed
};

Task<Received> receive_within(AnswerChannel& channel, std::chrono::milliseconds limit) {
  auto receive = [](AnswerChannel& ch) -> Task<std::optional<approvals::PendingAnswer>> {
    auto [ec, answer] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(answer);
  };
  auto receiving = receive(channel);
  auto timer = wait_for(limit);
  auto which = co_await first_of(std::move(receiving), std::move(timer));
  if (which.index() != 0) co_return Received{};
  co_return Received{std::move(std::get<0>(which))};
}

// A wait ended by the client going away first: that branch has logged the request's end.
Task<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// The island's answer in two phases: the acknowledgement within the short wait, then the
// decision within the long one. Nothing: the terminal takes over.
Task<std::optional<std::string>> island_answer(AnswerChannel& channel, const RelayTimings& timings, std::string id) {
  using approvals::AnswerKind;
  auto first = co_await receive_within(channel, timings.ack_wait);
  if (co_await cancelled()) co_return std::nullopt;
  if (!first.answer) {
    // A closed channel without a message is the request removed behind our back.
    log_line("hook id={} island never acknowledged — terminal takes over", id);
    co_return std::nullopt;
  }
  if (first.answer->kind == AnswerKind::answer) {
    log_line("hook id={} answered", id);
    co_return std::move(first.answer->decision);
  }
  if (first.answer->kind == AnswerKind::released) {
    log_line("hook id={} not shown — terminal takes over", id);
    co_return std::nullopt;
  }
  auto second = co_await receive_within(channel, timings.decision_wait);
  if (co_await cancelled()) co_return std::nullopt;
  if (second.answer && second.answer->kind == AnswerKind::answer) {
    log_line("hook id={} answered", id);
    co_return std::move(second.answer->decision);
  }
  if (second.answer && second.answer->kind == AnswerKind::released) {
    log_line("hook id={} released without a decision", id);
    co_return std::nullopt;
  }
  log_line("hook id={} timed out — terminal takes over", id);
  co_return std::nullopt;
}

// Cancelled when the island's answer came first: only a client that went away is logged.
Task<void> client_gone(RelaySocket& socket, std::string id) {
  const bool gone = co_await until_client_gone(socket, 64);
  if (gone) log_line("hook id={} answered elsewhere", id);
}

void emit_resolved(ipc::EventSink& events, const std::string& id, std::string_view decision) {
  OrderedJson payload = OrderedJson::object();
  payload["id"] = id;
  payload["decision"] = decision;
  events.emit_all("remote-approval-resolved", payload);
}

// Whether a permission request still takes the island's answers.
struct Offered {
  std::mutex mu;
  bool open = true;
};

Task<void> permission_request(const RelayServices& s, HookRequestIds& ids, RelaySocket& socket, OrderedJson message) {
  std::optional<Json> question;
  if (text_field(message, "tool_name") == "AskUserQuestion") {
    auto input = message.find("tool_input");
    // A set the island cannot show is the terminal's to ask.
    if (input == message.end()) co_return;
    Json checked = Json(*input);
    if (!coding::validate_question_input(checked)) co_return;
    question = std::move(checked);
  }
  const std::string id = ids.next();
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<AnswerChannel>(executor, 4);
  auto remember = message.find("quonvelli_can_remember");
  const bool can_remember = !question && remember != message.end() && remember->is_boolean() && remember->get<bool>();
  approvals::PendingMarks marks{.companion_action = false, .can_remember = can_remember, .question = question};
  // Answers are taken only while the request waits; a full channel takes none either.
  auto offered = std::make_shared<Offered>();
  approvals::Pending::Taker taker = [channel, offered](approvals::PendingAnswer answer) {
    std::lock_guard lock(offered->mu);
    return offered->open && channel->try_send(error_code(), std::move(answer));
  };
  if (!s.pending->insert_below(kMaxPendingHookRequests, id, std::move(taker), std::move(marks))) {
    log_line("hook PermissionRequest dropped: {} pending", kMaxPendingHookRequests);
    co_return;
  }
  if (can_remember) message["can_remember"] = true;
  message["request_id"] = id;
  log_line("hook PermissionRequest id={}", id);
  s.events->emit_to("island", "hook", message);
  s.events->emit_all("remote-approval", message);

  auto gone = client_gone(socket, id);
  auto answering = island_answer(*channel, s.timings, id);
  auto waited = co_await first_of(std::move(gone), std::move(answering));
  {
    std::lock_guard lock(offered->mu);
    offered->open = false;
  }
  s.pending->remove(id);
  std::optional<std::string> answer;
  if (waited.index() == 1) answer = std::move(std::get<1>(waited));
  // An answer taken as the wait ended was told "answered": it still reaches the agent.
  if (!answer && waited.index() == 1)
    while (!answer && channel->try_receive([&answer](error_code, approvals::PendingAnswer late) {
      if (late.kind == approvals::AnswerKind::answer) answer = std::move(late.decision);
    })) {
    }
  channel->close();
  if (answer) co_await write_line(socket, std::move(*answer));
  else emit_resolved(*s.events, id, "expired");
}

// ---- Other hook events ----

// The store's revision, read on the blocking pool: its lock may be held by a long write.
Task<std::optional<std::uint64_t>> memory_revision(const RelayServices& s, AsyncRuntime& runtime) {
  if (!s.memory) co_return std::nullopt;
  auto read = [&s] { return s.memory->revision(); };
  co_return co_await runtime.run_blocking(read);
}

Task<void> prompt_event(const RelayServices& s, AsyncRuntime& runtime, RelaySocket& socket, OrderedJson message) {
  if (!s.memory) co_return;
  const auto revision = co_await memory_revision(s, runtime);
  Json plain = Json(message);
  auto turn = s.memory->harness_turn(std::move(plain));
  auto timer = wait_for(s.timings.prompt_wait);
  auto which = co_await first_of(std::move(turn), std::move(timer));
  if (which.index() != 0) co_return;
  auto context = std::move(std::get<0>(which));
  // A store that changed meanwhile may have made the context stale.
  const auto now = co_await memory_revision(s, runtime);
  if (!context || now != revision) co_return;
  OrderedJson reply = OrderedJson::object();
  reply["sharedMemoryContext"] = *context;
  co_await write_line(socket, dump_json(reply));
}

Task<void> hook_event(const RelayServices& s, AsyncRuntime& runtime, RelaySocket& socket, OrderedJson message) {
  const std::string event = text_field(message, "hook_event_name");
  log_line("hook {}", event);
  s.events->emit_to("island", "hook", message);
  if (event == "UserPromptSubmit") {
    co_await prompt_event(s, runtime, socket, std::move(message));
    co_return;
  }
  // The agent waits for none of what follows.
  disconnect(socket);
  if (event == "Stop" && s.stops) {
    auto stopped = [&s, &message] { s.stops->agent_stopped(message); };
    co_await runtime.run_blocking(stopped);
  }
  if (s.memory) {
    Json plain = Json(message);
    auto turn = s.memory->harness_turn(std::move(plain));
    (void)co_await std::move(turn);
  }
}

// ---- Status lines and bridge requests ----

Task<void> status_line(const RelayServices& s, AsyncRuntime& runtime, RelaySocket& socket, OrderedJson message) {
  disconnect(socket);
  auto limits = message.find("rate_limits");
  if (limits == message.end() || !limits->is_object() || !s.usage) co_return;
  std::string source = text_field(message, "source", "claude-code");
  Json report = Json(*limits);
  auto store = [&s, source = std::move(source), report = std::move(report)] { s.usage->record(source, report); };
  co_await runtime.run_blocking(std::move(store));
}

Task<void> linger(RelaySocket& socket, std::chrono::milliseconds limit) {
  auto reading = until_client_gone(socket, 256);
  auto timer = wait_for(limit);
  (void)co_await first_of(std::move(reading), std::move(timer));
}

Task<void> bridge_request(const RelayServices& s, RelaySocket& socket, OrderedJson message) {
  std::string token = text_field(message, "token");
  std::string method = text_field(message, "method");
  Json params = nullptr;
  if (auto p = message.find("params"); p != message.end()) params = Json(*p);
  OrderedJson reply = OrderedJson::object();
  if (s.bridge) {
    auto asked = s.bridge->ask(std::move(token), std::move(method), std::move(params));
    reply = co_await std::move(asked);
  } else {
    reply["error"] = kTurnEnded;
  }
  co_await write_line(socket, dump_json(reply));
  co_await linger(socket, s.timings.bridge_linger);
}

}  // namespace

std::string HookRequestIds::next() {
  return fmt::format("{}-{}", ::getpid(), count_.fetch_add(1) + 1);
}

Task<void> relay_connection(std::shared_ptr<const RelayServices> services, std::shared_ptr<HookRequestIds> ids,
                            AsyncRuntime& runtime, RelaySocket socket, std::shared_ptr<ConnectionSlot> slot) {
  // Held in the frame: the connection counts as open until the task ends.
  (void)slot;
  const RelayServices& s = *services;
  auto line = co_await read_line(socket, s.timings.read_wait);
  if (!line) {
    disconnect(socket);
    co_return;
  }
  auto message = parse_ordered_json_or_discarded(*line);
  if (message.is_discarded() || !message.is_object()) {
    disconnect(socket);
    co_return;
  }
  const std::string kind = text_field(message, "quonvelli_kind");
  if (kind == "statusline") co_await status_line(s, runtime, socket, std::move(message));
  else if (kind == "mcp") co_await bridge_request(s, socket, std::move(message));
  else if (text_field(message, "hook_event_name") == "PermissionRequest")
    co_await permission_request(s, *ids, socket, std::move(message));
  else co_await hook_event(s, runtime, socket, std::move(message));
  disconnect(socket);
}

}  // namespace qv::relay
