#pragma once
// A scripted model provider on the loopback interface, speaking the real wire formats:
// chat completions and Anthropic messages, whole or as server-sent events, model lists,
// error statuses with retry-after. Each reply can be cut into body pieces anywhere (inside a
// UTF-8 character or an SSE line), delayed between pieces, stalled or dropped mid-body.
// Every request is recorded (method, target, headers in order, raw body).
//
//   qv::test::FakeProvider peer;
//   peer.enqueue(qv::test::FakeProvider::chat_completion("Hello"));
//   engine.base_url = peer.base_url() + "/v1";
//   ... send ...
//   auto sent = peer.requests();   // sent[0].header("authorization") == "Bearer sk-test"
//
// Replies are taken from the queue in order; with the queue empty, the handler (if set)
// answers; otherwise a 500 says no reply was scripted.
//
// Thread safety: all members may be called from the test thread while the server runs on
// its own thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without the query
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type etc.
  std::vector<std::string> pieces;                            // the body, written piece by piece
  std::chrono::milliseconds piece_delay{0};                   // pause before each piece after the first
  bool chunked = true;          // Transfer-Encoding: chunked; false: Content-Length of the whole body
  bool drop_after_pieces = false;  // close the connection without ending the body
  std::optional<std::chrono::milliseconds> stall_after_pieces;  // keep the body open, silent, this long
  std::optional<std::chrono::milliseconds> stall_before_head;   // wait before answering at all
  // Holds the answer back while this gives true (asked every 10 ms, for at most a minute), so a
  // test answers when it is ready; other requests are served meanwhile.
  std::function<bool()> hold_while;

  // The whole body.
  std::string body() const;
  // Re-cuts the body into pieces at the given byte offsets.
  FakeReply& split_at(std::vector<std::size_t> offsets);
  // Re-cuts the body into pieces of `n` bytes.
  FakeReply& split_every(std::size_t n);
};

// True for the request of the one line a companion says while its turn works (the first
// line a turn writes when the model offered none, and the hand-off's line).
bool is_step_line_request(const RecordedRequest& request);
// Whether the request asks for the quick line, written beside a turn the person's message opens.
bool is_quick_line_request(const RecordedRequest& request);
// The requests of `all` without the quick lines', in their order: what the turns asked.
std::vector<RecordedRequest> without_quick_lines(std::vector<RecordedRequest> all);

// The system text and the first user text of a recorded chat-completions request, a content
// list read as its text parts joined; both "" when the body holds no messages.
struct SentTurn {
  std::string system;
  std::string user;
};
SentTurn sent_turn(const RecordedRequest& request);

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  int port() const;

  void enqueue(FakeReply reply);
  void set_handler(std::function<FakeReply(const RecordedRequest&)> handler);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

  // ---- Wire-format builders --------------------------------------------------------------
  static FakeReply json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  // OpenAI-compatible chat completion with one choice.
  static FakeReply chat_completion(std::string content, std::string finish_reason = "stop",
                                   std::optional<std::pair<int, int>> usage = std::nullopt);
  // Anthropic messages reply with one text block.
  static FakeReply anthropic_message(std::string text, std::string stop_reason = "end_turn",
                                     std::optional<std::pair<int, int>> usage = std::nullopt);
  // One tool call of a scripted answer; `arguments` is the JSON text of the call's input.
  struct ToolCallSpec {
    std::string id, name, arguments;
  };
  // A chat completion that asks for tools (finish_reason "tool_calls"); content null when empty.
  static FakeReply chat_tool_calls(const std::vector<ToolCallSpec>& calls, std::string content = "",
                                   std::optional<std::pair<int, int>> usage = std::nullopt);
  // An Anthropic message with "tool_use" parts (stop_reason "tool_use"), after a text part when given.
  static FakeReply anthropic_tool_use(const std::vector<ToolCallSpec>& calls, std::string text = "",
                                      std::optional<std::pair<int, int>> usage = std::nullopt);
  // An error body {"error":{"message":...}} with the status (and retry-after when given).
  static FakeReply error(int status, std::string message, std::optional<std::string> retry_after = std::nullopt);
  // Server-sent events: each text is one "data:" event ending in a blank line.
  static FakeReply sse(const std::vector<std::string>& data_events, bool crlf = false);
  // Chat-completions deltas as SSE, ending with [DONE].
  static FakeReply chat_stream(const std::vector<std::string>& deltas, bool crlf = false);
  // Anthropic message events as SSE (message_start, content_block_delta..., message_stop).
  static FakeReply anthropic_stream(const std::vector<std::string>& deltas, bool crlf = false);
  // The same answer as the stream of events its provider sends when asked for one. A chat
  // completion becomes chunks: the role, the text in pieces of `piece_chars` characters, each
  // tool call named first and then its arguments in two pieces, the finish reason, the
  // usage, [DONE]. An Anthropic message becomes message_start (with the usage), a block per
  // part (text in pieces, a tool's input as two pieces of JSON text), message_delta (the stop
  // reason) and message_stop. Any other reply stays as it is.
  static FakeReply streamed(const FakeReply& whole, std::size_t piece_chars = 4);
  // `whole`, streamed when the request asked for a stream.
  static FakeReply as_asked(const RecordedRequest& request, FakeReply whole);
  // {"data":[{"id":...},...]} (plus extra top-level JSON members when given, e.g. paging).
  static FakeReply model_list(const std::vector<std::string>& ids, std::string extra_members = "");

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::test
