#pragma once
// Connect-RPC to Cursor's agent service: the paths, the request headers, the envelope of
// streamed bodies, the texts made from Connect error bodies, and the unary call.
//
// A unary call (the body is the plain message; the answer's body is the answer message):
//
//   CursorService service{.base = "https://api2.cursor.sh", .http = client};
//   Result<std::string> answer = co_await cursor_unary_call(
//       service, kGetUsableModelsPath, access_token, request_bytes, "Cursor answered {}.");
//   // a status outside 2xx fails with the body's error details, else the template filled
//   // with the status ("401 Unauthorized"); a transport failure with the client's text.
//
// The access token never appears in a failure text: any copy of it there is replaced.
//
// Thread safety: everything here is stateless; a `CursorService` may be shared by any number
// of calls at once (its HTTP client drives them all).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/log.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::cursor {

inline constexpr std::string_view kRunSsePath = "/agent.v1.AgentService/RunSSE";
inline constexpr std::string_view kBidiAppendPath = "/aiserver.v1.BidiService/BidiAppend";
inline constexpr std::string_view kGetUsableModelsPath = "/agent.v1.AgentService/GetUsableModels";
inline constexpr std::string_view kAvailableModelsPath = "/aiserver.v1.AiService/AvailableModels";

inline constexpr std::string_view kClientType = "cli";
inline constexpr std::string_view kClientVersion = "cli-2026.09.02-c22c1a3";
inline constexpr std::string_view kDefaultCursorBase = "https://api2.cursor.sh";

inline constexpr std::chrono::milliseconds kUnaryTotalTimeout{30'000};
inline constexpr std::chrono::milliseconds kStreamConnectTimeout{20'000};
inline constexpr std::chrono::milliseconds kStreamReadTimeout{120'000};

// Larger envelopes end the stream as a transport error instead of being allocated.
inline constexpr std::uint32_t kMaxEnvelopeBytes = 64u * 1024u * 1024u;

// Where Cursor's service is and how it is reached, the runtime a run's tasks run on, the
// clock of its waits and the log.
struct CursorService {
  std::string base = std::string(kDefaultCursorBase);  // the URL is base + path, no separator
  std::shared_ptr<http::HttpClient> http;               // system proxies; shared by every call
  AsyncRuntime* runtime = nullptr;                      // null: runs cannot start
  const TimeSource* time = &system_time();
  const LogSink* log = &app_log();
  // The longest silence of a run's stream before it ends with the client's time-out text.
  std::chrono::milliseconds stream_read_timeout = kStreamReadTimeout;

  Task<void> wait(std::chrono::milliseconds d) const;
  void write_log(std::string_view line) const;
};

// The five headers every call carries, in order.
void cursor_request_headers(std::vector<http::HttpHeader>& headers, std::string_view access_token,
                            std::string_view content_type);

// The text of a Connect error body ("Cursor: ..." or "Cursor error N."), or none.
std::optional<std::string> cursor_error_text(std::string_view body);

// "401 Unauthorized"; "299 <unknown status code>" for a number without a standard phrase.
std::string cursor_status_text(int status);

// Standard Base64 with its padding required; none for anything else.
std::optional<std::string> strict_base64_decode(std::string_view text);

// A version-4 UUID, lower-case, 8-4-4-4-12.
std::string random_uuid();

// `text` with every copy of `secret` replaced, so no token reaches a log or a failure.
std::string without_secret(std::string text, std::string_view secret);

// One envelope: flags, the 4-byte big-endian length, the message.
std::string connect_envelope(std::string_view message, std::uint8_t flags = 0);

// Reads envelopes out of a body as its pieces arrive.
class ConnectStreamReader {
 public:
  struct Item {
    enum class Kind { message, end, failure } kind = Kind::message;
    std::string message;               // kind message: a protobuf message
    std::optional<std::string> error;  // kind end: the end-of-stream error text; kind failure: why
  };
  // Appends a piece and returns every whole item now available. After an end or a failure
  // nothing more is read.
  std::vector<Item> feed(std::string_view piece);
  bool done() const { return done_; }

 private:
  std::string buffer_;
  bool done_ = false;
};

// The outcome of an end-of-stream JSON payload: none for a clean end, else its error text.
std::optional<std::string> connect_end_of_stream_error(std::string_view payload);

// POST base + path with the headers, "application/proto", "connect-protocol-version: 1" and
// the body; 30 s in all. The answer body on 2xx; otherwise the error text of the body or
// `status_template` ("...{}...") filled with the status text; the client's text on a
// transport failure.
Task<Result<std::string>> cursor_unary_call(const CursorService& service, std::string_view path,
                                            std::string access_token, std::string body,
                                            std::string_view status_template);

}  // namespace qv::cursor
