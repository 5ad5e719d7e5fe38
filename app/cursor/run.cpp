#include "app/cursor/run.h"

#include <atomic>
#include <limits>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/cursor/protobuf.h"

namespace qv::cursor {

using error_code = boost::system::error_code;
using ClientQueue = asio::experimental::concurrent_channel<void(error_code, std::string)>;
// An event, or the end of the reader's wait number `tick` (the reader never races a receive
// against a timer, so no event can be taken by a cancelled receive and lost).
struct QueuedEvent {
  std::optional<CursorEvent> event;
  std::uint64_t tick = 0;
};
using EventQueue = asio::experimental::concurrent_channel<void(error_code, QueuedEvent)>;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

struct RunQueues {
  explicit RunQueues(asio::any_io_executor ex) : client(ex, kUnbounded), events(ex, kUnbounded) {}
  ClientQueue client;
  EventQueue events;
  StopSignal stop;
  std::atomic<int> event_senders{2};  // the stream task and the append task
  std::uint64_t last_tick = 0;        // the reader's own
};

namespace {

constexpr std::string_view kAllowedTools = "mcp_tool_call,get_mcp_tools_tool_call";

void send_event(RunQueues& q, CursorEvent event) { q.events.try_send(error_code(), QueuedEvent{std::move(event), 0}); }
void send_client(RunQueues& q, std::string message) { q.client.try_send(error_code(), std::move(message)); }

// The event queue closes once both of its senders have ended, however they ended.
struct EventSender {
  std::shared_ptr<RunQueues> q;
  ~EventSender() {
    if (q && --q->event_senders == 0) q->events.close();
  }
};

Task<void> stoppable(Task<void> task, std::shared_ptr<RunQueues> q) { co_await until_stopped(std::move(task), q->stop); }

Task<void> append_task(CursorService service, std::string token, std::string run_request_id,
                       std::shared_ptr<RunQueues> q) {
  EventSender sender{q};
  std::uint64_t sequence = 0;
  for (;;) {
    auto [ec, message] = co_await q->client.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string body = encode_append_request(run_request_id, sequence++, message);
    auto answer = co_await cursor_unary_call(service, kBidiAppendPath, token, std::move(body),
                                             "Cursor BidiAppend failed ({}).");
    if (!answer) {
      send_event(*q, Finished{answer.error().message});
      co_return;
    }
  }
}

Task<void> heartbeat_task(CursorService service, std::shared_ptr<RunQueues> q) {
  for (;;) {
    co_await service.wait(kHeartbeatEvery);
    if (!q->client.try_send(error_code(), heartbeat_message())) co_return;
  }
}

// What the stream task keeps while it reads: the run's system texts, tools and blobs.
struct StreamState {
  std::vector<std::string> system_texts;
  std::optional<OrderedJson> tools;
  CursorBlobStore blobs;
  std::optional<std::vector<std::string>> specs;

  const std::vector<std::string>& tool_specs() {
    if (!specs) specs = tools ? cursor_tool_definitions(*tools) : std::vector<std::string>{};
    return *specs;
  }
};

void handle_exec(const ExecRequest& r, StreamState& state, RunQueues& q) {
  switch (r.kind) {
    case 10:
      send_client(q, wrap_exec_reply(r.number, r.exec_id, 10, encode_context_result(state.system_texts, state.tool_specs())));
      return;
    case 36: {
      auto servers = pb_bytes_fields(r.member, 1);
      bool serve = servers.empty();
      for (auto s : servers) serve = serve || s == kToolServerName;
      send_client(q, wrap_exec_reply(r.number, r.exec_id, 36, encode_tool_listing_result(state.tool_specs(), serve)));
      return;
    }
    case 11: {
      auto call = read_cursor_tool_call(r.member);
      send_event(q, ToolCallEvent{r.exec_id, call.call_id, std::move(call.call), r.number});
      return;
    }
    default:
      send_event(q, Refused{r.kind, r.kind ? pb_describe(r.member) : std::string()});
      send_client(q, encode_exec_unsupported(r.number));
      send_client(q, encode_exec_close(r.number));
  }
}

void handle_message(std::string_view bytes, StreamState& state, RunQueues& q) {
  const ServerMessage m = decode_server_message(bytes);
  if (auto* text = std::get_if<RunText>(&m)) {
    send_event(q, TextDelta{text->text});
  } else if (auto* usage = std::get_if<RunUsage>(&m)) {
    send_event(q, UsageEvent{usage->input, usage->output});
  } else if (auto* expected = std::get_if<RunExpectedCalls>(&m)) {
    send_event(q, ExpectedCalls{expected->count});
  } else if (auto* exec = std::get_if<ExecRequest>(&m)) {
    handle_exec(*exec, state, q);
  } else if (auto* blob = std::get_if<BlobRequest>(&m)) {
    if (blob->op == BlobRequest::Op::get) {
      auto it = state.blobs.find(blob->id);
      std::string result;
      if (it != state.blobs.end()) pb_write_bytes(result, 1, it->second);
      send_client(q, wrap_blob_reply(blob->number, result));
    } else if (blob->op == BlobRequest::Op::put) {
      state.blobs[blob->id] = blob->data;
      send_client(q, wrap_blob_stored(blob->number));
    }
  } else if (auto* prompt = std::get_if<PromptRequest>(&m)) {
    const auto answer = prompt_answer_for(prompt->kind);
    if (!answer) return;
    if (prompt->kind == 2 || prompt->kind == 5 || prompt->kind == 6 || prompt->kind == 9)
      send_event(q, OwnStep{prompt->kind});
    send_client(q, wrap_prompt_answer(prompt->number, prompt->kind, *answer));
  }
}

Task<void> stream_task(CursorService service, std::string token, std::string request_id, std::string run_request_id,
                       StreamState state, std::shared_ptr<RunQueues> q) {
  EventSender sender{q};
  http::HttpRequest req;
  req.method = "POST";
  req.url = service.base + std::string(kRunSsePath);
  cursor_request_headers(req.headers, token, "application/connect+proto");
  req.headers.push_back({"connect-protocol-version", "1"});
  req.headers.push_back({"x-request-id", request_id});
  req.headers.push_back({"x-cursor-streaming", "true"});
  req.headers.push_back({"x-cursor-agent-allowed-tools", std::string(kAllowedTools)});
  req.body = connect_envelope(run_request_id);
  req.connect_timeout = kStreamConnectTimeout;
  req.idle_timeout = service.stream_read_timeout;
  req.total_timeout = std::chrono::milliseconds(0);
  req.max_body_bytes = kUnbounded;  // a run streams for as long as the service sends
  req.follow_redirects = false;

  int status = 0;
  std::string error_body;
  ConnectStreamReader reader;
  std::optional<Finished> outcome;
  req.on_head = [&](const http::HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      if (error_body.size() < (1u << 20)) error_body.append(piece);
      return true;
    }
    for (auto& item : reader.feed(piece)) {
      if (item.kind == ConnectStreamReader::Item::Kind::message) {
        handle_message(item.message, state, *q);
        continue;
      }
      outcome = Finished{item.error};
      return false;
    }
    return true;
  };
  auto result = co_await service.http->send(std::move(req));
  Finished finished;
  if (outcome) {
    finished = std::move(*outcome);
  } else if (!result) {
    finished.error = result.error().message;
  } else if (status < 200 || status > 299) {
    finished.error = cursor_error_text(error_body).value_or(fmt::format("Cursor answered {}.", cursor_status_text(status)));
  }
  if (finished.error) finished.error = without_secret(std::move(*finished.error), token);
  send_event(*q, std::move(finished));
}

}  // namespace

CursorRun& CursorRun::operator=(CursorRun&& other) noexcept {
  if (this != &other) {
    stop();
    expected_calls = std::move(other.expected_calls);
    model_id = std::move(other.model_id);
    pending = std::move(other.pending);
    seen_user_texts = std::move(other.seen_user_texts);
    service_ = std::move(other.service_);
    queues_ = std::move(other.queues_);
  }
  return *this;
}

CursorRun::~CursorRun() { stop(); }

void CursorRun::stop() {
  if (!queues_) return;
  queues_->stop.request();
  queues_->client.close();
  queues_->events.close();
  queues_.reset();
}

bool CursorRun::queue(std::string client_message) {
  return queues_ && queues_->client.try_send(error_code(), std::move(client_message));
}

namespace {

Task<void> tick_after(CursorService service, std::shared_ptr<RunQueues> q, std::uint64_t tick,
                      std::chrono::milliseconds d) {
  co_await service.wait(d);
  q->events.try_send(error_code(), QueuedEvent{std::nullopt, tick});
}

Task<void> stoppable_tick(Task<void> tick, std::shared_ptr<StopSignal> stop) { co_await until_stopped(std::move(tick), *stop); }

}  // namespace

Task<CursorRun::Next> CursorRun::next_event(std::optional<std::chrono::milliseconds> limit) {
  if (!queues_) co_return Next{};
  std::shared_ptr<RunQueues> q = queues_;
  std::uint64_t tick = 0;
  auto cancel_tick = std::make_shared<StopSignal>();
  if (limit) {
    tick = ++q->last_tick;
    service_.runtime->spawn(stoppable_tick(tick_after(service_, q, tick, *limit), cancel_tick), "cursor run tick");
  }
  for (;;) {
    auto [ec, queued] = co_await q->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      cancel_tick->request();
      co_return Next{Next::Kind::closed, std::nullopt};
    }
    if (queued.event) {
      cancel_tick->request();
      co_return Next{Next::Kind::event, std::move(queued.event)};
    }
    if (tick != 0 && queued.tick == tick) co_return Next{Next::Kind::timed_out, std::nullopt};
    // A tick of an earlier wait: ignored.
  }
}

Task<Result<CursorRun>> start_cursor_run(CursorService service, std::string access_token, CursorRunRequest request,
                                         std::string model_id) {
  if (!service.http) co_return fail("Cursor cannot be reached from this build.");
  if (service.runtime == nullptr) co_return fail("Cursor runs cannot start in this build.");
  CursorRun run;
  run.model_id = std::move(model_id);
  run.seen_user_texts.insert(request.current_user_texts.begin(), request.current_user_texts.end());
  const std::string request_id = random_uuid();
  const std::string run_request_id = encode_run_request_id(request_id);
  auto executor = co_await asio::this_coro::executor;
  auto q = std::make_shared<RunQueues>(executor);
  run.service_ = service;
  run.queues_ = q;
  service.runtime->spawn(stoppable(append_task(service, access_token, run_request_id, q), q), "cursor run appends");
  if (!run.queue(std::move(request.run_start))) co_return fail("Cursor run closed before it started.");
  service.runtime->spawn(stoppable(heartbeat_task(service, q), q), "cursor run heartbeat");
  StreamState state{std::move(request.system_texts), std::move(request.tools), std::move(request.blobs), std::nullopt};
  service.runtime->spawn(
      stoppable(stream_task(service, std::move(access_token), request_id, run_request_id, std::move(state), q), q),
      "cursor run stream");
  co_return std::move(run);
}

}  // namespace qv::cursor
