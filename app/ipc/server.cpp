#include "app/ipc/server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/core/json_requests.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/loopback/server.h"
#include "app/platform/memory.h"

namespace qv::ipc {

namespace {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using loopback::Incoming;
using loopback::Response;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connection's read buffer larger than this is given back after the message.
constexpr std::size_t kKeptReadBuffer = 1024 * 1024;
// A connection that held this much at once hands the freed memory back to the system.
constexpr std::size_t kReturnMemoryAfter = 4u * 1024 * 1024;

// The code the traffic ran stays counted as resident until it is let go, as the start's is.
void let_go_of_rest_memory() {
  platform::return_free_memory();
  platform::release_code_pages();
}

Task<void> return_free_memory_off_thread(AsyncRuntime& runtime) {
  co_await runtime.run_blocking(&let_go_of_rest_memory);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Bearer <token>" -> token; empty when the header has another form.
std::string_view bearer_token(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() || lower(header.substr(0, kScheme.size())) != kScheme) return {};
  auto token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return token;
}

// Origins of pages served from this machine: http(s)/ws(s) on 127.0.0.1, localhost or [::1].
bool is_loopback_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  auto rest = origin.substr(sep + 3);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))) return false;
  auto h = lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

// The host of an MCP App frame, "quonmcpapp.{24 hex}.localhost", without its port; none for
// any other Host.
std::optional<std::string> frame_host(std::string_view host) {
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
    host = host.substr(0, colon);
  }
  constexpr std::string_view kPrefix = "quonmcpapp.", kSuffix = ".localhost";
  if (host.size() != kPrefix.size() + 24 + kSuffix.size() || !host.starts_with(kPrefix) || !host.ends_with(kSuffix))
    return std::nullopt;
  const auto digits = host.substr(kPrefix.size(), 24);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return std::string(host);
}

Response refuse(const loopback::Request& req, http::status status, std::string text) {
  auto res = loopback::make_response(req, status, std::move(text));
  if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
  res.keep_alive(false);
  return res;
}

// {"id":..,"ok":..} or {"id":..,"error":".."}, written straight into one text rather than
// through a copy of the answer inside a wrapper object.
std::string answer_text(const Json& id, const Answer& answer) {
  std::string out = R"({"id":)";
  append_compact_json(out, id, false);
  if (answer.ok()) {
    out += R"(,"ok":)";
    append_compact_json(out, answer.value(), false);
  } else {
    out += R"(,"error":)";
    append_compact_json(out, OrderedJson(answer.error().message), false);
  }
  out += '}';
  return out;
}

struct Frame {
  Json id;
  std::string cmd;
  Body body;
  Headers headers;
  std::optional<Error> refused;  // answered with `id` instead of run
};

// The keys of a request, and of its arguments (a raw request's headers), are the frame's own
// format: given twice, what the program reads (the last) and what a checker of the frame
// before it may have read (the first) differ, so such a frame is refused. Header names are
// read without their case, so two spellings of one name are a repeat too.
struct RepeatedFrameKeys {
  std::string_view nested = "args";
  bool nested_ignores_case = false;
  std::set<std::string, std::less<>> top, arguments;
  std::string last;
  bool in_arguments = false;
  std::optional<std::string> repeated;

  bool operator()(int depth, Json::parse_event_t event, const Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::key && (depth == 1 || (depth == 2 && in_arguments))) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool fresh = depth == 1 ? top.insert(key).second
                                    : arguments.insert(nested_ignores_case ? lower(key) : key).second;
      if (!fresh && !repeated) repeated = key;
      if (depth == 1) last = key;
    } else if (event == E::object_start && depth == 1) {
      in_arguments = last == nested;
    } else if (event == E::object_end && depth == 1) {
      in_arguments = false;
    }
    return true;
  }
};

// Reads a frame's JSON as a caller's request, noting a repeated key in `keys`.
Result<Json> read_frame_json(std::string_view text, std::string_view what, RepeatedFrameKeys& keys) {
  return parse_request_json(text, what, [&keys](int depth, Json::parse_event_t event, Json& parsed) {
    return keys(depth, event, parsed);
  });
}

// The frame, or its refusal when it repeats a key; the id is kept unless it is the repeat.
Result<Frame> refuse_repeats(Result<Frame> frame, const RepeatedFrameKeys& keys, std::string_view what) {
  if (!frame || !keys.repeated) return frame;
  if (*keys.repeated == "id") frame->id = nullptr;
  frame->refused = Error(fmt::format("The {} repeats the key \"{}\".", what, *keys.repeated));
  return frame;
}

// A request frame, or the sentence for a frame that cannot be one.
Result<Frame> read_frame_header(const Json& parsed, Frame frame) {
  if (!parsed.is_object()) return fail("The request is not a JSON object.");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return fail("The request names no command.");
  auto id = parsed.find("id");
  if (id == parsed.end() || !(id->is_number() || id->is_string()))
    return fail("The request needs an id that is a number or a text.");
  frame.id = *id;
  frame.cmd = cmd->get<std::string>();
  return frame;
}

Result<Frame> parse_text_frame(std::string_view data) {
  RepeatedFrameKeys keys;
  auto read = read_frame_json(data, "request", keys);
  if (!read) return std::move(read).error();
  Json parsed = std::move(read).value();
  Frame frame;
  if (parsed.is_object()) {
    auto args = parsed.find("args");
    frame.body = args == parsed.end() ? Json(nullptr) : std::move(*args);
  }
  return refuse_repeats(read_frame_header(parsed, std::move(frame)), keys, "request");
}

// 4-byte big-endian header length, the JSON header, then the body bytes.
Result<Frame> parse_binary_frame(std::string data) {
  if (data.size() < 4) return fail("The raw request is shorter than its header length.");
  std::size_t len = (std::size_t(std::uint8_t(data[0])) << 24) | (std::size_t(std::uint8_t(data[1])) << 16) |
                    (std::size_t(std::uint8_t(data[2])) << 8) | std::size_t(std::uint8_t(data[3]));
  if (len > data.size() - 4) return fail("The raw request's header length goes past its end.");
  std::string_view header(data.data() + 4, len);
  RepeatedFrameKeys keys{.nested = "headers", .nested_ignores_case = true};
  auto read = read_frame_json(header, "raw request's header", keys);
  if (!read) return std::move(read).error();
  Json parsed = std::move(read).value();
  Frame frame;
  if (parsed.is_object()) {
    auto headers = parsed.find("headers");
    if (headers != parsed.end() && headers->is_object())
      for (auto it = headers->begin(); it != headers->end(); ++it)
        if (it->is_string()) frame.headers.insert_or_assign(lower(it.key()), it->get<std::string>());
  }
  data.erase(0, 4 + len);
  frame.body = std::move(data);
  return refuse_repeats(read_frame_header(parsed, std::move(frame)), keys, "raw request's header");
}

}  // namespace

// One WebSocket connection of a window. Reads run in a coroutine; writes go through a
// single-writer queue on the IPC thread, started inline when the queue was idle so
// an answer to a synchronous command leaves without another trip through the scheduler.
// Every request read takes one pending slot until its answer is written; while the slots
// reach the bound the connection is not read, so TCP holds the page back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Straight on the socket: the connection's stream has no deadline once upgraded (the
  // WebSocket keeps its own), and the layer between would only add a step to every read and
  // write.
  using Ws = websocket::stream<asio::ip::tcp::socket&>;
  struct Bound {
    std::size_t answers;
    std::size_t bytes;
    std::size_t queue_soft;
    std::size_t queue_hard;
    std::chrono::milliseconds queue_grace;
    const TimeSource* time;
    std::size_t aside_from;
  };
  Session(Ws& ws, std::string label, Bound bound)
      : ws_(ws), label_(std::move(label)), bound_(std::move(bound)), drained_(ws.get_executor()),
        resume_(ws.get_executor()) {}

  const std::string& label() const { return label_; }

  // Queues an event; from any thread. Dropped once the connection has ended.
  void send(std::shared_ptr<const std::string> text) { queue(std::move(text), false, 0); }

  // Queues the answer to a request of `request_bytes`; from any thread, once per request.
  void answer(std::shared_ptr<const std::string> text, std::size_t request_bytes) {
    queue(std::move(text), true, request_bytes);
  }

  // Closes the connection; from any thread.
  void close() {
    asio::post(executor_, [self = shared_from_this()] { self->close_now(); });
  }

  // Called on the IPC thread for every message read, the large ones (`Bound::aside_from`
  // bytes or more) awaited before the next is read. Set before `run`.
  std::function<void(Session&, bool text, std::string data)> on_message;
  std::function<Task<void>(Session&, bool text, std::string data)> on_large_message;

  // Reads until the connection ends, then waits for a write in flight to finish, since the
  // stream goes away when this returns. Returns the most bytes that were pending at once.
  Task<std::size_t> run() {
    beast::flat_buffer buffer;
    while (!closed_) {
      if (held_back()) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(use_tuple);
        continue;
      }
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      bool text = ws_.got_text();
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      ++pending_answers_;
      add_pending(data.size());
      if (data.size() >= bound_.aside_from) {
        // Named first: g++ 12 destroys a temporary made inside a co_await twice.
        Task<void> large = on_large_message(*this, text, std::move(data));
        co_await std::move(large);
      } else {
        on_message(*this, text, std::move(data));
      }
    }
    end();
    if (writing_) {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
      drained_.expires_at(asio::steady_timer::time_point::max());
      while (writing_) co_await drained_.async_wait(use_tuple);
    }
    co_return peak_bytes_;
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool answer = false;
  };

  void queue(std::shared_ptr<const std::string> text, bool answer, std::size_t request_bytes) {
    asio::dispatch(executor_, [self = shared_from_this(), text = std::move(text), answer, request_bytes]() mutable {
      if (self->closed_) return;
      if (answer) {
        self->add_pending(text->size());
        self->drop_pending(request_bytes);
      }
      self->queued_bytes_ += text->size();
      self->queue_.push_back({std::move(text), answer});
      if (self->over_queue_bounds()) return;
      if (!self->writing_) self->write_next();
    });
  }

  // The rest runs on the IPC thread.
  void close_now() {
    if (closed_) return;
    end();
    beast::error_code ignored;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  // Closes the connection when its queue is past the hard bound, or has stayed past the soft
  // one for the grace period; true when it did.
  bool over_queue_bounds() {
    if (queued_bytes_ <= bound_.queue_soft) {
      over_since_.reset();
      return false;
    }
    const auto now = bound_.time->steady();
    if (!over_since_) over_since_ = now;
    const bool hard = queued_bytes_ > bound_.queue_hard;
    if (!hard && now - *over_since_ < bound_.queue_grace) return false;
    log_line("ui  ipc: closed a {} connection that does not read: {} bytes waited to be written", label_,
             queued_bytes_);
    close_now();
    return true;
  }

  bool held_back() const { return pending_answers_ >= bound_.answers || pending_bytes_ >= bound_.bytes; }
  void add_pending(std::size_t bytes) {
    pending_bytes_ += bytes;
    peak_bytes_ = std::max(peak_bytes_, pending_bytes_);
  }
  void drop_pending(std::size_t bytes) { pending_bytes_ -= std::min(bytes, pending_bytes_); }

  void end() {
    closed_ = true;
    queue_.clear();
    queue_.shrink_to_fit();
    queued_bytes_ = 0;
    resume_.cancel();
  }

  void write_next() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      queue_.clear();
      queued_bytes_ = 0;
      drained_.cancel();
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The handler keeps the text alive: an ending connection clears the queue under a write.
    auto text = queue_.front().text;
    ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
      if (!self->queue_.empty()) {
        if (self->queue_.front().answer) {
          --self->pending_answers_;
          self->drop_pending(text->size());
          if (!self->held_back()) self->resume_.cancel();
        }
        self->queued_bytes_ -= std::min(text->size(), self->queued_bytes_);
        self->queue_.pop_front();
        if (self->queued_bytes_ <= self->bound_.queue_soft) self->over_since_.reset();
      }
      if (ec) self->end();
      self->write_next();
    });
  }

  Ws& ws_;
  asio::any_io_executor executor_ = ws_.get_executor();
  std::string label_;
  Bound bound_;
  // The rest is touched on the IPC thread only.
  asio::steady_timer drained_;
  asio::steady_timer resume_;  // wakes a read held back by the bound
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;                                      // of the texts in `queue_`
  std::optional<std::chrono::steady_clock::time_point> over_since_;  // past the soft bound since
  std::size_t pending_answers_ = 0;
  std::size_t pending_bytes_ = 0;
  std::size_t peak_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

struct IpcServer::Impl : std::enable_shared_from_this<IpcServer::Impl> {
  // The IPC thread reads and writes every connection and delivers their invocations: a
  // synchronous command runs right where its request was read, one at a time in arrival
  // order, and its answer leaves without a hand-over to another thread. Declared first, so
  // it outlives the server and the connections that use it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> io_work = asio::make_work_guard(io);
  std::thread io_thread;
  AsyncRuntime* runtime = nullptr;
  const CommandRegistry* commands = nullptr;
  StateRegistry* state = nullptr;
  IpcServer* sink = nullptr;
  IpcOptions options;
  SchemeRegistry schemes;
  std::vector<std::pair<std::string, std::string>> tokens;  // label, token
  std::string scheme_token;
  std::unique_ptr<loopback::Server> server;


  mutable qv::Mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;

  // Counts commands answered and events sent; a watch on the IPC thread returns free memory
  // once it stops moving. Only the first traffic after a pause posts the watch.
  std::atomic<std::uint64_t> traffic{0};
  std::atomic<bool> watching = false;
  asio::steady_timer pause_timer{io};  // IPC thread only
  std::uint64_t traffic_seen = 0;      // IPC thread only

  void note_traffic() {
    traffic.fetch_add(1, std::memory_order_relaxed);
    if (!watching.load(std::memory_order_relaxed) && !watching.exchange(true))
      asio::post(io, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->watch_for_pause();
      });
  }

  void watch_for_pause() {
    traffic_seen = traffic.load();
    pause_timer.expires_after(options.return_memory_after_pause);
    pause_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!ec && self) self->pause_timer_ended();
    });
  }

  void pause_timer_ended() {
    if (traffic.load() != traffic_seen) return watch_for_pause();
    watching.store(false);
    // Traffic that came between the load and the store saw the watch still set.
    if (traffic.load() != traffic_seen) {
      if (!watching.exchange(true)) watch_for_pause();
      return;
    }
    runtime->spawn(return_free_memory_off_thread(*runtime), "returning free memory after the traffic paused");
  }

  // The window whose token this is; compares against every token in constant time.
  std::optional<std::string> window_for(std::string_view token) const {
    std::optional<std::string> found;
    for (const auto& [label, t] : tokens)
      if (constant_time_equal(token, t) && !token.empty()) found = label;
    return found;
  }

  std::vector<std::shared_ptr<Session>> live_sessions(std::optional<std::string_view> label) const {
    std::vector<std::shared_ptr<Session>> out;
    qv::MutexLock lock(mu);
    for (auto& [p, weak] : sessions)
      if (auto s = weak.lock(); s && (!label || s->label() == *label)) out.push_back(std::move(s));
    return out;
  }

  // A shell operation's call, answered on the IPC thread.
  struct ShellCall {
    std::shared_ptr<Session> session;
    Frame frame;
    std::size_t request_bytes;
  };

  // Reads one message and answers what cannot run; otherwise runs it: a synchronous command
  // right here, on the thread that called, the others started on the runtime. A shell
  // operation's call is handed back for the IPC thread. Called on the IPC thread for a small
  // message, on the blocking pool for a large one.
  std::optional<ShellCall> take_message(const std::shared_ptr<Session>& session, bool text, std::string data) {
    const std::size_t request_bytes = data.size();
    auto frame = text ? parse_text_frame(data) : parse_binary_frame(std::move(data));
    if (!frame) {
      session->answer(std::make_shared<const std::string>(answer_text(nullptr, std::move(frame).error())),
                      request_bytes);
      return std::nullopt;
    }
    if (frame->refused) {
      session->answer(std::make_shared<const std::string>(answer_text(frame->id, std::move(*frame->refused))),
                      request_bytes);
      return std::nullopt;
    }
    if (options.shell_operations != nullptr && frame->cmd.starts_with("plugin:"))
      return ShellCall{session, std::move(*frame), request_bytes};
    std::weak_ptr<Session> weak = session;
    Json id = frame->id;
    Invocation inv{std::move(frame->cmd), std::move(frame->body), std::move(frame->headers), session->label(),
                   Responder([server = weak_from_this(), weak, id, request_bytes](Answer answer) {
                     // An async command may answer while the server is being destroyed. The
                     // session's timers live in the server's I/O context, so the server is held
                     // until the session reference taken here is gone.
                     auto keep = server.lock();
                     if (!keep) return;
                     if (auto s = weak.lock())
                       s->answer(std::make_shared<const std::string>(answer_text(id, answer)), request_bytes);
                     keep->note_traffic();
                   })};
    if (text) inv.source = std::move(data);
    auto entry = commands->find(inv.command);
    if (!entry) {
      inv.respond(fail(command_not_found_error(inv.command)));
      return std::nullopt;
    }
    dispatch(*commands, std::move(inv), context());
    return std::nullopt;
  }

  // On the IPC thread.
  void answer_shell_call(const ShellCall& call) {
    Answer answer = options.shell_operations->answer(call.session->label(), call.frame.cmd, call.frame.body);
    call.session->answer(std::make_shared<const std::string>(answer_text(call.frame.id, answer)),
                         call.request_bytes);
  }

  // On the IPC thread, once per message read below `read_aside_from`.
  void handle_message(const std::shared_ptr<Session>& session, bool text, std::string data) {
    if (auto call = take_message(session, text, std::move(data))) answer_shell_call(*call);
  }

  // On the IPC thread, for a message of `read_aside_from` bytes or more: read (and its
  // synchronous command run, and its value freed) on the blocking pool, since reading it
  // takes long enough to hold every other window. Its connection waits meanwhile, so its
  // requests still run in the order they came.
  Task<void> handle_large_message(std::shared_ptr<Session> session, bool text, std::string data) {
    auto self = shared_from_this();
    const std::size_t request_bytes = data.size();
    auto work = [self, session, text, data = std::move(data)]() mutable {
      return self->take_message(session, text, std::move(data));
    };
    std::optional<ShellCall> call;
    try {
      call = co_await runtime->run_blocking(std::move(work));
    } catch (const std::exception& e) {
      // Out of memory, as a rule: the request is answered, and its bytes stop counting.
      log_line("ui  ipc: a large {} request could not be read: {}", session->label(), e.what());
      session->answer(std::make_shared<const std::string>(answer_text(nullptr, fail("The request could not be read."))),
                      request_bytes);
    }
    if (call) answer_shell_call(*call);
  }

  DispatchContext context() const { return DispatchContext{state, sink, runtime}; }

  // The head checks, run before anything else of a request is read.
  std::optional<Response> check_window_head(const loopback::Request& req) const {
    auto origin = req[http::field::origin];
    if (!origin.empty() && !is_loopback_origin(std::string_view(origin.data(), origin.size())))
      return refuse(req, http::status::forbidden, "Connections from this origin are not allowed.");
    auto auth = req[http::field::authorization];
    if (!window_for(bearer_token(std::string_view(auth.data(), auth.size()))))
      return refuse(req, http::status::unauthorized, "A valid window token is required.");
    return std::nullopt;
  }
  std::optional<Response> check_scheme_head(const loopback::Request& req) const {
    auto auth = req[http::field::authorization];
    auto token = bearer_token(std::string_view(auth.data(), auth.size()));
    if (token.empty() || !constant_time_equal(token, scheme_token))
      return refuse(req, http::status::unauthorized, "A valid scheme token is required.");
    return std::nullopt;
  }

  Task<void> on_upgrade(Incoming& in, beast::tcp_stream& stream) {
    auto self = shared_from_this();
    auto origin = in.request[http::field::origin];
    if (!origin.empty() && !is_loopback_origin(std::string_view(origin.data(), origin.size()))) {
      co_await http::async_write(stream, refuse(in.request, http::status::forbidden,
                                                "Connections from this origin are not allowed."),
                                 use_tuple);
      co_return;
    }
    auto auth = in.request[http::field::authorization];
    auto label = window_for(bearer_token(std::string_view(auth.data(), auth.size())));
    if (!label) {
      co_await http::async_write(stream, refuse(in.request, http::status::unauthorized,
                                                "A valid window token is required."),
                                 use_tuple);
      co_return;
    }
    Session::Ws ws(stream.socket());
    ws.read_message_max(options.max_frame_bytes);
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    auto [ec] = co_await ws.async_accept(in.request, use_tuple);
    if (ec) co_return;
    auto session = std::make_shared<Session>(
        ws, *label,
        Session::Bound{options.max_pending_answers, options.max_pending_bytes, options.queue_soft_bytes,
                       options.queue_hard_bytes, options.queue_grace, options.time, options.read_aside_from});
    {
      qv::MutexLock lock(mu);
      if (stopped) co_return;
      sessions.emplace(session.get(), session);
    }
    session->on_message = [this](Session& s, bool text, std::string data) {
      handle_message(s.shared_from_this(), text, std::move(data));
    };
    session->on_large_message = [this](Session& s, bool text, std::string data) {
      return handle_large_message(s.shared_from_this(), text, std::move(data));
    };
    const std::size_t held = co_await session->run();
    {
      qv::MutexLock lock(mu);
      sessions.erase(session.get());
    }
    // Freed answers would otherwise stay with the allocator, counted as the program's own.
    // Resumed on the runtime, not here: the server may be gone before the pool is done.
    if (held >= kReturnMemoryAfter)
      runtime->spawn(return_free_memory_off_thread(*runtime), "returning free memory after a large message");
  }

  // A frame loads its document from its own origin, "http://quonmcpapp.{partition}.localhost:{port}/{id}":
  // no token goes with it, and the page that holds the frame never shares that origin.
  std::optional<Response> check_frame_head(const loopback::Request& req) const {
    auto host = req[http::field::host];
    if (!frame_host(std::string_view(host.data(), host.size())) || !schemes.find("quonmcpapp"))
      return refuse(req, http::status::not_found, "Not found.");
    return std::nullopt;
  }
  Task<Response> on_frame(Incoming& in) {
    auto self = shared_from_this();
    auto host = in.request[http::field::host];
    auto name = frame_host(std::string_view(host.data(), host.size()));
    const auto* handler = schemes.find("quonmcpapp");
    if (!name || !handler) co_return refuse(in.request, http::status::not_found, "Not found.");
    SchemeRequest req;
    req.method = "GET";
    req.path = in.path;
    req.query = in.query;
    req.headers.insert_or_assign("host", *name);
    co_return co_await answer_scheme(*handler, std::move(req), in.request);
  }

  Task<Response> on_scheme(Incoming& in) {
    auto self = shared_from_this();
    auto auth = in.request[http::field::authorization];
    auto token = bearer_token(std::string_view(auth.data(), auth.size()));
    if (token.empty() || !constant_time_equal(token, scheme_token))
      co_return refuse(in.request, http::status::unauthorized, "A valid scheme token is required.");
    // /scheme/<name>/<rest>
    constexpr std::string_view kPrefix = "/scheme/";
    std::string_view path = in.path;
    path.remove_prefix(std::min(kPrefix.size(), path.size()));
    auto slash = path.find('/');
    auto name = path.substr(0, slash);
    const auto* handler = schemes.find(name);
    if (!handler) co_return loopback::make_response(in.request, http::status::not_found, "No such scheme.");
    SchemeRequest req;
    req.method = std::string(in.request.method_string());
    req.path = slash == std::string_view::npos ? "/" : std::string(path.substr(slash));
    req.query = in.query;
    for (const auto& field : in.request)
      req.headers.insert_or_assign(lower(std::string_view(field.name_string().data(), field.name_string().size())),
                                   std::string(field.value()));
    req.body = std::move(in.request.body());
    co_return co_await answer_scheme(*handler, std::move(req), in.request);
  }

  // Scheme handlers read files; they run on the runtime so the IPC thread stays free.
  // Spawned with the awaiting coroutine as its completion, the runtime thread would let go of
  // the IPC context's executor and work only after that coroutine resumed, by when it may have
  // answered and the server, context and all, been let go. The answer comes back through a
  // completion of the runtime's own that holds the server while it posts to the context.
  Task<Response> answer_scheme(const SchemeHandler& handler, SchemeRequest req, const loopback::Request& request) {
    Task<SchemeResponse> serve = handler(std::move(req));
    // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
    auto start = [self = shared_from_this()](auto resume, Task<SchemeResponse> task) {
      asio::co_spawn(self->runtime->executor(), std::move(task),
                     [self, resume = std::move(resume)](std::exception_ptr error, SchemeResponse answer) mutable {
                       asio::post(self->io.get_executor(),
                                  [resume = std::move(resume), error, answer = std::move(answer)]() mutable {
                                    std::move(resume)(error, std::move(answer));
                                  });
                     });
    };
    SchemeResponse out =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, SchemeResponse)>(
            std::move(start), asio::use_awaitable, std::move(serve));
    auto res = loopback::make_response(request, static_cast<http::status>(out.status), std::move(out.body),
                                       out.content_type);
    for (const auto& [k, v] : out.headers) res.set(k, v);
    co_return res;
  }
};

IpcServer::IpcServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

IpcServer::~IpcServer() { stop(); }

Result<std::unique_ptr<IpcServer>> IpcServer::start(AsyncRuntime& runtime, const CommandRegistry& commands,
                                                    StateRegistry& state, IpcOptions options,
                                                    SchemeRegistry schemes) {
  auto impl = std::make_shared<Impl>();
  impl->runtime = &runtime;
  impl->commands = &commands;
  impl->state = &state;
  impl->options = options;
  impl->schemes = std::move(schemes);
  for (const auto& label : options.windows) impl->tokens.emplace_back(label, random_hex(32));
  impl->scheme_token = random_hex(32);
  impl->io_thread = std::thread([impl = impl.get()] { impl->io.run(); });

  loopback::Router router;
  std::weak_ptr<Impl> weak = impl;
  auto stopping = [](const loopback::Request& req) {
    return std::optional<Response>(refuse(req, http::status::service_unavailable, "Stopping."));
  };
  router.upgrade(
      "/ipc",
      [weak](Incoming& in, beast::tcp_stream& stream) -> Task<void> {
        if (auto self = weak.lock()) co_await self->on_upgrade(in, stream);
      },
      [weak, stopping](const loopback::Request& req) {
        auto self = weak.lock();
        return self ? self->check_window_head(req) : stopping(req);
      });
  router.any(
      "/scheme",
      [weak](Incoming& in) -> Task<Response> {
        auto self = weak.lock();
        if (!self) co_return loopback::make_response(in.request, http::status::service_unavailable, "Stopping.");
        co_return co_await self->on_scheme(in);
      },
      options.max_scheme_body_bytes,
      [weak, stopping](const loopback::Request& req) {
        auto self = weak.lock();
        return self ? self->check_scheme_head(req) : stopping(req);
      });

  router.add(
      http::verb::get, "/",
      [weak](Incoming& in) -> Task<Response> {
        auto self = weak.lock();
        if (!self) co_return loopback::make_response(in.request, http::status::service_unavailable, "Stopping.");
        co_return co_await self->on_frame(in);
      },
      0,
      [weak, stopping](const loopback::Request& req) {
        auto self = weak.lock();
        return self ? self->check_frame_head(req) : stopping(req);
      });

  auto out = std::unique_ptr<IpcServer>(new IpcServer(impl));
  impl->sink = out.get();
  loopback::ServerOptions server_options;
  server_options.port = options.port;
  server_options.name = "ui  ipc";
  server_options.idle_timeout = std::chrono::seconds(60);
  server_options.one_thread = true;  // only the IPC thread runs `io`
  auto server = loopback::Server::start(impl->io.get_executor(), std::move(router), server_options);
  if (!server) return std::move(server).error();
  impl->server = std::move(server).value();
  return out;
}

std::uint16_t IpcServer::port() const { return impl_->server->port(); }

std::optional<std::string> IpcServer::token(std::string_view label) const {
  for (const auto& [l, t] : impl_->tokens)
    if (l == label) return t;
  return std::nullopt;
}

const std::string& IpcServer::scheme_token() const { return impl_->scheme_token; }

OrderedJson IpcServer::shell_info() const {
  OrderedJson windows = OrderedJson::object();
  for (const auto& [label, token] : impl_->tokens) windows[label] = token;
  OrderedJson info;
  info["port"] = port();
  info["pid"] = static_cast<long long>(::getpid());
  info["windows"] = std::move(windows);
  info["schemeToken"] = impl_->scheme_token;
  return info;
}

std::size_t IpcServer::connection_count() const { return impl_->live_sessions(std::nullopt).size(); }

namespace {
std::shared_ptr<const std::string> event_text(std::string_view event, const OrderedJson& payload) {
  OrderedJson out;
  out["event"] = std::string(event);
  out["payload"] = payload;
  return std::make_shared<const std::string>(dump_json(out));
}
}  // namespace

void IpcServer::emit_all(std::string_view event, const OrderedJson& payload) {
  auto sessions = impl_->live_sessions(std::nullopt);
  if (sessions.empty()) return;
  auto text = event_text(event, payload);
  for (auto& s : sessions) s->send(text);
  impl_->note_traffic();
}

void IpcServer::emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) {
  auto sessions = impl_->live_sessions(window_label);
  if (sessions.empty()) return;
  auto text = event_text(event, payload);
  for (auto& s : sessions) s->send(text);
  impl_->note_traffic();
}

void IpcServer::stop() {
  {
    qv::MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  for (auto& s : impl_->live_sessions(std::nullopt)) s->close();
  if (impl_->server) impl_->server->stop();
  impl_->io_work.reset();
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

Result<std::uint16_t> shell_port_from_env() {
  const char* raw = std::getenv("QUONVELLI_SHELL_PORT");
  if (raw == nullptr || *raw == '\0') return std::uint16_t{0};
  std::string_view text(raw);
  unsigned long value = 0;
  bool digits = text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit);
  if (digits) value = std::stoul(std::string(text));
  if (!digits || value > 65535)
    return fail(fmt::format("QUONVELLI_SHELL_PORT must be a port number from 0 to 65535, not \"{}\".", text));
  return static_cast<std::uint16_t>(value);
}

std::filesystem::path shell_json_path() { return local_app_dir() / "shell.json"; }

Result<void> write_shell_json(const std::filesystem::path& path, const OrderedJson& info) {
  // Deleted at exit and written anew at each start: a power cut loses nothing worth a flush.
  return write_file_replacing(path, dump_json(info), 0600);
}

}  // namespace qv::ipc
