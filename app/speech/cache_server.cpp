/*
 * Serves speech model artifacts to local pages over a small HTTP endpoint on the loopback address.
 * One thread accepts connections and puts them in a bounded queue; four workers take them out, and
 * each answers one request per connection before closing it. A request has to pass the head,
 * origin, host, token and artifact checks, in that order, before serve_speech_artifact is called.
 * All threads share one State through a shared_ptr, and start fills it before the first of them
 * runs. Shutting down means setting `stopping`, closing the listener and the queue, and then
 * joining.
 */
#include "app/speech/cache_server.h"

#include <pthread.h>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/speech/cache_server_state.h"

namespace qv::speech {

namespace {

using Clock = std::chrono::steady_clock;
using platform::BlockingTcpStream;

// One more than the longest head accepted: 8,192 bytes pass, and reaching 8,193 is refused even if
// the head is complete by then.
constexpr std::size_t kHeadLimit = 8'193;
constexpr std::size_t kReadBuffer = 8'192;

// 502 is reached through the default, as is any status not listed, so a new status needs its own
// case or it reads "Bad Gateway".
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Bad Gateway";
  }
}

// Reads a request head line by line through one buffer, taking at most 8,193 bytes in.
class HeadReader {
 public:
  HeadReader(BlockingTcpStream& stream, std::chrono::milliseconds limit) : stream_(stream), limit_(limit) {}

  // The head, or the request error; "Invalid request headers" when it is cut off, too long
  // or too slow.
  std::optional<RequestError> read(std::string& head) {
    // The clock covers all lines together, whereas the socket timeout applies to a single read. A
    // client sending short lines just within that timeout is still stopped.
    const auto began = Clock::now();
    head.reserve(1'024);
    for (;;) {
      std::size_t line_bytes = 0;
      if (auto e = read_line(head, line_bytes)) return e;
      // No bytes added means that the stream ended or the byte limit was used up. A last line
      // without its newline is first appended, and the next round then finds nothing and ends
      // here.
      if (line_bytes == 0 || head.size() >= kHeadLimit || Clock::now() - began > limit_)
        return RequestError{"InvalidData", "Invalid request headers"};
      // The head ends only at an empty line written with CRLF. The size test comes first because
      // ends_with is asked for four bytes.
      if (head.size() >= 4 && head.ends_with("\r\n\r\n")) return std::nullopt;
    }
  }

 private:
  // Appends up to and including the next LF, refilling the buffer when it is used up. End of
  // stream is not an error here; the caller sees it from the bytes counted.
  std::optional<RequestError> read_line(std::string& head, std::size_t& line_bytes) {
    for (;;) {
      if (pos_ == len_) {
        if (taken_ >= kHeadLimit) return std::nullopt;
        // The second bound keeps the total at the limit: after a full first read of 8,192 bytes
        // the next one may take a single byte.
        auto io = stream_.read_some(buffer_, std::min(kReadBuffer, kHeadLimit - taken_));
        if (io.error) {
          // An interrupted read took nothing, so it is simply repeated. A socket that is no longer
          // connected is treated like the end of the stream.
          if (io.error->kind == "Interrupted") continue;
          if (io.error->kind == "NotConnected") return std::nullopt;
          return io.error;
        }
        if (io.bytes == 0) return std::nullopt;
        pos_ = 0;
        len_ = io.bytes;
        taken_ += io.bytes;
      }
      std::string_view rest(buffer_ + pos_, len_ - pos_);
      auto nl = rest.find('\n');
      const std::size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
      head.append(rest.substr(0, n));
      pos_ += n;
      line_bytes += n;
      if (nl != std::string_view::npos) return std::nullopt;
    }
  }

  BlockingTcpStream& stream_;
  std::chrono::milliseconds limit_;
  char buffer_[kReadBuffer];
  std::size_t pos_ = 0, len_ = 0, taken_ = 0;
};

// Runs of whitespace count as one separator and none yields an empty word, so an empty request
// line gives no words and fails the test for three. The views point into `line`.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trim_ws(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns an error only when reading or writing failed; a refused request is answered and counts
// as handled. The views in `lines`, `words` and `parts` all point into `head`, which must stay
// unchanged until the request copies what it needs.
std::optional<RequestError> handle(BlockingTcpStream& conn, SpeechCacheServer::State& server) {
  std::string head;
  HeadReader reader(conn, server.options.io_timeout);
  // No response is written for an unreadable head: the error goes to work_loop, which logs its
  // kind and closes the connection.
  if (auto e = reader.read(head)) return e;
  const std::optional<std::string> none;
  if (!is_valid_utf8(head)) return write_speech_cache_text(conn, 400, none, "Invalid request encoding.");

  std::vector<std::string_view> lines;
  for (std::string_view rest(head);;) {
    auto at = rest.find("\r\n");
    if (at == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 2);
  }
  const auto words = split_words(lines.front());
  if (words.size() != 3 || words[2] != "HTTP/1.1") return write_speech_cache_text(conn, 400, none, "Invalid HTTP request.");
  const std::string method(words[0]);
  std::string_view target = words[1];

  std::optional<std::string> origin, host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The closing "\r\n\r\n" leaves empty pieces at the end of the split, and these are skipped.
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return write_speech_cache_text(conn, 400, none, "Invalid header.");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_ws(line.substr(colon + 1));
    if (ascii_iequals(name, "Origin")) {
      bool allowed = false;
      for (auto o : kAllowedSpeechCacheOrigins) allowed = allowed || value == o;
      // A second Origin is refused even if it is allowed too. A request without one is accepted
      // and gets no cross-origin headers. The refusals up to the host check pass `none`, so they
      // do not grant the page access to the answer.
      if (origin || !allowed) return write_speech_cache_text(conn, 403, none, "Origin not allowed.");
      origin = std::string(value);
    } else if (ascii_iequals(name, "Host")) {
      if (host) return write_speech_cache_text(conn, 400, none, "Duplicate host.");
      host = std::string(value);
    } else if (ascii_iequals(name, "Transfer-Encoding") || (ascii_iequals(name, "Content-Length") && value != "0")) {
      return write_speech_cache_text(conn, 400, none, "Request bodies are not allowed.");
    }
  }
  // Checked after the loop, so that the order of the headers does not matter and a missing Host is
  // caught too. The text must equal the bound address that start stored, the same one that
  // base_url contains.
  if (!host || *host != server.host) return write_speech_cache_text(conn, 403, none, "Host not allowed.");

  if (target.starts_with('/'))
    target.remove_prefix(1);
  else
    target = {};
  // Splits at the first five slashes and leaves the remainder whole in the last part:
  // "/T/a/b/resolve/c/d/e" gives T, a, b, resolve, c and "d/e". Too short a path leaves empty
  // parts, and a target without a leading slash leaves them all empty, which fails the token
  // check.
  std::string_view parts[6];
  for (int i = 0; i < 6; ++i) {
    if (i == 5) {
      parts[i] = target;
      break;
    }
    auto slash = target.find('/');
    parts[i] = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
  }
  if (parts[0] != server.token) return write_speech_cache_text(conn, 403, origin, "Invalid capability.");
  if (parts[3] != "resolve" || !is_allowed_speech_artifact(parts[1], parts[2], parts[4], parts[5]))
    return write_speech_cache_text(conn, 404, origin, "Model artifact not allowed.");
  // Preflight requests are answered only here, so they need a valid token and an allowed artifact
  // as well.
  if (method == "OPTIONS") return write_speech_cache_head(conn, 204, origin, 0, "text/plain");
  if (method != "GET" && method != "HEAD") return write_speech_cache_text(conn, 405, origin, "Read-only endpoint.");
  ArtifactRequest request{method,
                          std::string(parts[1]),
                          std::string(parts[2]),
                          std::string(parts[4]),
                          std::string(parts[5]),
                          origin};
  return serve_speech_artifact(conn, request, server);
}

void listen_loop(const std::shared_ptr<SpeechCacheServer::State>& s) {
  for (;;) {
    platform::SocketError error;
    auto conn = s->listener->accept(error);
    if (!conn) {
      if (!s->stopping) log_line("Speech cache listener failed: {}", error.message);
      s->listener->close();
      return;
    }
    if (s->stopping) return;
    // Set before the connection is queued, so that both the worker's reads and the busy answer
    // below have a time limit. A connection that refuses the setting is dropped.
    if (!conn->set_timeouts(s->options.io_timeout, s->options.io_timeout)) continue;
    switch (s->queue.try_push(*conn)) {
      case ConnectionQueue::Push::queued:
        break;
      // try_push moves the stream only when it queues it, so `conn` can still be used for this
      // answer.
      case ConnectionQueue::Push::full:
        (void)write_speech_cache_text(*conn, 503, std::nullopt, "Speech cache is busy.");
        break;
      case ConnectionQueue::Push::closed:
        return;
    }
  }
}

// Ends when pop gives nothing, which happens only once the queue is closed and empty. A failed
// request does not stop the worker.
void work_loop(const std::shared_ptr<SpeechCacheServer::State>& s) {
  while (auto conn = s->queue.pop()) {
    if (auto e = handle(*conn, *s)) log_line("Speech cache request failed ({}).", e->kind);
    conn->close();
  }
}

}  // namespace

ConnectionQueue::Push ConnectionQueue::try_push(platform::BlockingTcpStream& stream) {
  {
    std::lock_guard hold(mu_);
    if (closed_) return Push::closed;
    if (items_.size() >= capacity_) return Push::full;
    items_.push_back(std::move(stream));
  }
  // Notified after the lock is released, so the woken worker does not have to wait for it.
  ready_.notify_one();
  return Push::queued;
}

std::optional<platform::BlockingTcpStream> ConnectionQueue::pop() {
  std::unique_lock hold(mu_);
  ready_.wait(hold, [&] { return closed_ || !items_.empty(); });
  // Connections still queued at close are handed out first; empty at this point means closed as
  // well.
  if (items_.empty()) return std::nullopt;
  auto out = std::move(items_.front());
  items_.pop_front();
  return out;
}

void ConnectionQueue::close() {
  {
    std::lock_guard hold(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Builds the head up to its empty line. With an origin the answer depends on who asks, hence
// "Vary: Origin". "Connection: close" matches work_loop, which closes after each request.
std::string speech_cache_head(int status, const std::optional<std::string>& origin, std::uint64_t length,
                              std::string_view content_type) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: {}\r\nContent-Type: {}\r\nConnection: close\r\nCache-Control: "
      "no-store\r\nX-Content-Type-Options: nosniff\r\n",
      status, reason(status), length, content_type);
  if (origin)
    out += fmt::format(
        "Access-Control-Allow-Origin: {}\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET, HEAD, "
        "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\nAccess-Control-Expose-Headers: Content-Length\r\n",
        *origin);
  out += "Access-Control-Allow-Private-Network: true\r\n\r\n";
  return out;
}

std::optional<RequestError> write_speech_cache_head(platform::BlockingTcpStream& connection, int status,
                                                    const std::optional<std::string>& origin, std::uint64_t length,
                                                    std::string_view content_type) {
  return connection.write_all(speech_cache_head(status, origin, length, content_type));
}

std::optional<RequestError> write_speech_cache_text(platform::BlockingTcpStream& connection, int status,
                                                    const std::optional<std::string>& origin, std::string_view text) {
  return connection.write_all(speech_cache_head(status, origin, text.size(), "text/plain; charset=utf-8") +
                              std::string(text));
}

// Any failure comes back as a sentence. From the point where `server` exists, returning early also
// runs its destructor, which stops and joins the workers already started.
Result<std::unique_ptr<SpeechCacheServer>> SpeechCacheServer::start(SpeechCacheOptions options) {
  auto prepared = prepare_speech_store(options.root);
  if (!prepared) return std::move(prepared).error();
  auto s = std::make_shared<State>();
  s->root = prepared->root;
  s->locks = prepared->locks;
  s->token = random_hex(32);
  std::string error;
  s->listener = platform::BlockingTcpListener::bind_loopback(error);
  if (!s->listener) return fail(fmt::format("Could not bind speech cache: {}", error));
  auto address = s->listener->local_address(error);
  if (!address) return fail(error);
  s->host = *address;
  s->client = speech_download_client(options.download);
  s->base_url = fmt::format("http://{}/{}/", s->host, s->token);
  // Moves the options away, so root and download have to be read from them above this line. It
  // also has to come before the threads, which read io_timeout from the state.
  s->options = std::move(options);
  std::unique_ptr<SpeechCacheServer> server(new SpeechCacheServer(s));
  try {
    // Named here, before the address is handed out.
    for (int i = 0; i < 4; ++i) {
      s->threads.emplace_back([s] { work_loop(s); });
      // "speech-cache-0" has 14 characters and so fits the kernel's limit of 15.
      pthread_setname_np(s->threads.back().native_handle(), fmt::format("speech-cache-{}", i).c_str());
    }
  } catch (const std::system_error& e) {
    return fail(fmt::format("Could not start speech cache worker: {}", e.what()));
  }
  try {
    // Started after the workers, so that someone is there to take the first connection from the
    // queue.
    s->threads.emplace_back([s] { listen_loop(s); });
    pthread_setname_np(s->threads.back().native_handle(), "speech-cache-li");  // the kernel keeps 15 characters
  } catch (const std::system_error& e) {
    return fail(fmt::format("Could not start speech cache listener: {}", e.what()));
  }
  return server;
}

SpeechCacheServer::~SpeechCacheServer() {
  // Set before the listener is closed, so that listen_loop takes the failing accept for a shutdown
  // and logs nothing. Closing the queue then lets the workers finish, and the joins wait for
  // requests still in progress.
  state_->stopping = true;
  state_->listener->close();
  state_->queue.close();
  for (auto& t : state_->threads)
    if (t.joinable()) t.join();
}

const std::string& SpeechCacheServer::base_url() const { return state_->base_url; }
const std::string& SpeechCacheServer::host() const { return state_->host; }

Result<std::string> speech_cache_url() {
  static qv::Mutex mu;
  // Started once and kept to the end of the process: its threads are never joined.
  static SpeechCacheServer* running = nullptr;
  // Held during the start as well, so callers arriving together wait and get the same address.
  // After a failed start `running` is still null, and the next call tries again.
  qv::MutexLock hold(mu);
  if (running) return running->base_url();
  SpeechCacheOptions options;
  options.root = speech_store_root();
  auto started = SpeechCacheServer::start(std::move(options));
  if (!started) return std::move(started).error();
  running = started->release();
  return running->base_url();
}

}  // namespace qv::speech
