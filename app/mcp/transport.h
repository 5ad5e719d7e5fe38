#pragma once
// Inside the MCP client: what a transport gives the session, and where it delivers what the
// server sends. Not for other areas.
//
// Thread safety: `Inbox` may be fed from any thread; a transport's `send` may be awaited by
// several coroutines at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/thread_annotations.h"
#include "app/http/http.h"

namespace qv::mcp::detail {

// Where a transport delivers each message it reads, and its end.
class Inbox {
 public:
  virtual ~Inbox() = default;
  virtual void deliver(OrderedJson message) = 0;
  // A message that is JSON but could not be read whole (it nests too deeply): `envelope` holds
  // its top-level members that are no arrays or objects (its "id", its "method"), `reason` the
  // reader's sentence. The request it answers fails with that sentence at once.
  virtual void unreadable(const Json& envelope, std::string reason) = 0;
  virtual void closed(std::string reason) = 0;
};

// Reads one message the server sent: to `deliver` when it parses, to `unreadable` when only
// its depth stopped the reader. False for a text that is no JSON at all, which is dropped.
bool take_server_message(std::string_view text, Inbox& inbox);

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts reading; messages go to `inbox`, which outlives the transport's readers.
  virtual void start(std::shared_ptr<Inbox> inbox) = 0;
  // Sends one message. For HTTP the answer of a request arrives through the inbox before this
  // completes; an HTTP request without an answer fails here.
  virtual Task<Result<void>> send(OrderedJson message) = 0;
  // Tells the transport the negotiated protocol version (HTTP sends it on later requests).
  virtual void set_protocol_version(std::string version) { (void)version; }
  // Ends the transport at once: kills the child, drops the connections.
  virtual void close() = 0;
  virtual std::optional<int> pid() const { return std::nullopt; }
};

Result<std::unique_ptr<Transport>> open_stdio_transport(boost::asio::any_io_executor executor,
                                                        const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& cwd,
                                                        const std::map<std::string, std::string>& env);

Result<std::unique_ptr<Transport>> open_http_transport(boost::asio::any_io_executor executor, const std::string& url,
                                                       const std::map<std::string, std::string>& headers,
                                                       const http::HttpTestSeam& test = {});

// Reads server-sent events from pieces of a stream. Each event's data is handed on whole;
// an event past `limit` bytes stops the stream with
// "SSE event exceeded the maximum size of {} bytes".
class SseReader {
 public:
  explicit SseReader(std::size_t limit) : limit_(limit) {}
  // False with `error()` set once the stream broke a rule; `on_event` returning false stops too.
  bool feed(std::string_view piece, const std::function<bool(std::string_view data)>& on_event);
  const std::string& error() const { return error_; }

 private:
  bool line(std::string_view text, const std::function<bool(std::string_view)>& on_event);
  std::size_t limit_;
  std::string pending_;  // an unfinished line
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;
  std::string error_;
};

}  // namespace qv::mcp::detail
