#pragma once
// Chat requests in both wire dialects: reasoning controls, one request, retries on
// transient and busy failures, the streamed call with chat-token events, and the one-shot
// question. A failed request is a `ProviderFailure`: its kind for the code, its sentence for
// the user.
//
// Thread safety: calls share nothing but the log; many may run at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/failure.h"
#include "app/providers/ports.h"
#include "app/providers/providers.h"
#include "app/providers/transport.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::providers {

class Dialect;
struct ProvidersState;

// What a request path needs from the outside. The time source is injectable so tests run
// the retry schedule without sleeping.
struct ProviderIo {
  ProvidersState* state = nullptr;  // what the area remembers while the program runs (required)
  ProviderTransport* transport = nullptr;
  platform::CredentialStore* credentials = nullptr;
  ipc::EventSink* events = nullptr;
  // The retry waits; the jitter of unhinted waits reads its steady clock's nanoseconds.
  const TimeSource* time = &system_time();
  // Sign-in accounts and the opencode gateway answer through their own request paths,
  // which the account side serves. Null: such engines fail with a sentence.
  const AccountRequests* accounts = nullptr;
  const GatewayRequests* gateway = nullptr;
  // File work (a coding-agent program's request files) goes to its blocking pool, off the
  // I/O threads. Null: in place.
  AsyncRuntime* runtime = nullptr;
};

// ---- Reply errors -----------------------------------------------------------------------

std::optional<std::string> reply_error_text(const OrderedJson& reply);
std::string retry_after_suffix(const std::optional<std::string>& retry_after_header);
std::optional<std::string> reply_field_names(const OrderedJson* reply);

// ---- Bodies and readers -----------------------------------------------------------------

void apply_reasoning_config(const ResolvedEngine& engine, OrderedJson& body);
bool is_openrouter_url(std::string_view base_url);
std::string first_choice_message(bool openai_compatible, const OrderedJson& reply);
std::string extract_reply_text(const OrderedJson& message);
bool reply_truncated(bool openai_compatible, const OrderedJson& reply);
std::string budget_spent_thinking_error(bool flag);

// ---- Retry policy -----------------------------------------------------------------------

// The wait before another try of a busy provider; none past the last attempt or for any
// other kind. `wall_nanos` is the wall clock in nanoseconds, read only for the jitter of
// unhinted waits.
std::optional<std::chrono::nanoseconds> busy_retry_delay(const ProviderFailure& failure, unsigned attempt,
                                                         std::uint64_t wall_nanos);

// Readers of a provider's own words, for failures that reach this area only as text (a
// reply's error field, another area's request path).
bool is_retryable_generation_error(std::string_view base_url, std::string_view error);
bool is_busy_error(std::string_view error);
std::optional<std::chrono::nanoseconds> busy_retry_delay(std::string_view error, unsigned attempt,
                                                         std::uint64_t wall_nanos);

inline constexpr unsigned kMaxGenerationRetries = 2;
inline constexpr unsigned kMaxBusyRetries = 3;

// ---- Requests ---------------------------------------------------------------------------

// A tool list in a dialect's request form, kept for the requests that offer it
// (`RequestToolForms`): `json` is the dialect's `tool_definitions`, `text` its
// `dump_json`, `text_len` its strict `compact_json_size` (0 when it has none).
struct RequestTools {
  OrderedJson json;
  std::string text;
  std::uint64_t text_len = 0;
};

Task<ProviderResult<OrderedJson>> send_chat_request(ProviderIo& io, std::chrono::milliseconds limit,
                                            const ResolvedEngine& engine, std::string key, OrderedJson body,
                                            std::optional<std::string> session);
Task<ProviderResult<OrderedJson>> send_with_retry(ProviderIo& io, std::chrono::milliseconds limit,
                                          const ResolvedEngine& engine, std::string key, OrderedJson body,
                                          std::optional<std::string> session);

// A request body with its compact text already written: `text` is `dump_json(json)` byte for
// byte. The text goes on the wire; the routes that take JSON get `json`.
// When `shared_messages` is given, element i of the json's "messages" may be a null
// stand-in for `*shared_messages[i]` (the text holds it written); the routes that take
// JSON get the whole body, filled in before anything is awaited.
// The same for the json's "tools": when `tools` is set, a null "tools" stands in for
// `tools->json` (the text holds `tools->text`).
struct WrittenBody {
  OrderedJson json;
  std::string text;
  std::vector<const OrderedJson*> shared_messages;
  std::shared_ptr<const RequestTools> tools;
};
Task<ProviderResult<OrderedJson>> send_with_retry(ProviderIo& io, std::chrono::milliseconds limit,
                                          const ResolvedEngine& engine, std::string key, WrittenBody body,
                                          std::optional<std::string> session);

// `dump_json(body)` byte for byte, with the elements of its top-level "messages" list taken
// from `message_texts` where one is given: element i is written as `*message_texts[i]`,
// which must be that element's compact text, or dumped when null. A body whose "messages"
// is not a list of `message_texts.size()` elements is dumped whole. With `tools_text`, a
// null top-level "tools" is written as that text. `size_hint` is about the text's length,
// when the caller knows it: the text is written into room made once.
std::string write_body_text(const OrderedJson& body, const std::vector<const std::string*>& message_texts,
                            const std::string* tools_text = nullptr, std::size_t size_hint = 0);

// ---- Streaming --------------------------------------------------------------------------

// The pending bytes of one server-sent event stream: cuts events at blank lines, folds
// CR LF into LF also across chunk ends, and refuses to hold more than its cap.
class SseBuffer {
 public:
  explicit SseBuffer(std::size_t cap = 1'000'000) : cap_(cap) {}
  // Appends one chunk and calls `on_event` for each complete event (its bytes up to and
  // including the blank line). Returns false, appending nothing, when the cap would be
  // passed. `on_event` returns false to stop cutting.
  bool feed(std::string_view chunk, const std::function<bool(std::string_view)>& on_event);
  // End of stream: the held-back carriage return, then whatever is left as one event.
  void finish(const std::function<bool(std::string_view)>& on_event);
  std::size_t buffered() const { return bytes_.size(); }

 private:
  bool cut(const std::function<bool(std::string_view)>& on_event);
  std::string bytes_;
  std::size_t scan_ = 0;
  std::size_t consumed_ = 0;
  bool pending_cr_ = false;
  std::size_t cap_;
};

struct SseNothing {};
struct SseDelta {
  std::string text;
};
struct SseError {
  std::string text;
};
using SseEventResult = std::variant<SseNothing, SseDelta, SseError>;
// Reads one event: an error it reports, or the text the dialect reads in it. With `whole`,
// the event is read in full and, unless it reports an error, its JSON is left there (null
// for an event without data).
SseEventResult parse_sse_event(std::string_view event, const Dialect& dialect, OrderedJson* whole = nullptr);

struct StreamRequest {
  std::string request_id = "chat";
  std::string thread_key;
  const StopSignal* stop = nullptr;
  bool emit_chat_tokens = true;
  // The whole call: connecting, the answer's head and every streamed byte.
  std::chrono::milliseconds total_limit{90'000};
  // A turn's round, which may call tools: the answer is built whole from the events (its
  // tool calls, stop reason and usage too), as an answer that is not streamed holds it.
  bool whole_answer = false;
};

Task<ProviderResult<OrderedJson>> stream_provider_reply(ProviderIo& io, const ResolvedEngine& engine, std::string key,
                                                OrderedJson body, std::optional<std::string> session,
                                                StreamRequest stream);
// The same for a written body, whose stand-ins are filled in first.
Task<ProviderResult<OrderedJson>> stream_provider_reply(ProviderIo& io, const ResolvedEngine& engine, std::string key,
                                                        WrittenBody body, std::optional<std::string> session,
                                                        StreamRequest stream);

OrderedJson chat_token_payload(std::string_view thread_key, std::string_view request_id, std::string_view text);
OrderedJson live_assist_token_payload(std::string_view request_id, std::string_view text);

// ---- One-shot question ------------------------------------------------------------------

struct GeneratedReply {
  std::string reply_text;
  std::uint64_t input_token_count = 0;
  std::uint64_t output_token_count = 0;
  bool truncated = false;
};

// Coding-agent engines answer through their own program; the chat area supplies it.
using CliEngineRunner = std::function<Task<Result<std::string>>(std::chrono::milliseconds limit,
                                                                 const ResolvedEngine& engine, std::string system,
                                                                 std::string user, bool acknowledgment)>;

Task<Result<GeneratedReply>> model_generate(ProviderIo& io, std::chrono::milliseconds limit, ResolvedEngine engine,
                                            std::string system, std::string user, std::string purpose,
                                            std::uint32_t max_tokens, const CliEngineRunner& cli = {});

}  // namespace qv::providers
