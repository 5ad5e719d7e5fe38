#pragma once
// A wire dialect: how one family of provider APIs is spoken. Each dialect builds its request
// bodies, encodes tool results and images, reads and judges a reply, and classifies a
// failure. The turn loop holds the turn's state and asks the engine's dialect for the rest.
//
//   const auto& d = qv::providers::dialect_of(engine);
//   OrderedJson body = d.turn_body(parts);
//   ... send ...
//   auto judged = d.judge(reply);        // final text, tool calls, incomplete, ...
//   ProviderFailure f = d.status_failure(engine, 429, body, retry_after);   // f.kind == kBusy
//
// Dialects live in their own folders (openai_chat/, anthropic/); `dialect_of` walks one
// explicit table of them.
//
// Thread safety: dialects are immutable; every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/providers/failure.h"
#include "app/providers/providers.h"

namespace qv::providers {

// ---- Reading a reply --------------------------------------------------------------------

enum class AnswerKind : std::uint8_t {
  kFinal,       // text and no tool calls
  kToolCalls,   // asks for tools
  kIncomplete,  // cut off, or claims tool calls it does not hold
  kRefusal,     // the model declined (Anthropic)
  kPaused,      // the provider paused its own turn (Anthropic)
  kEmpty,       // nothing visible and no tool call
};

struct AnswerJudgement {
  AnswerKind kind = AnswerKind::kEmpty;
  std::string text;     // the answer's visible text
  std::string refusal;  // for kRefusal: the explanation or the default sentence
};

// One tool call of an answer, as the dialect wrote it.
struct AnswerToolCall {
  std::string id;
  std::string name;
  OrderedJson arguments;                      // null when the call carried none
  std::optional<std::string> argument_error;  // set when the arguments could not be read
};

// The whole answer that one stream's events build, for a round that may call tools: the
// text, the tool calls with their inputs, the stop reason and the usage, in the form of an
// answer that was not streamed.
class StreamedAnswer {
 public:
  virtual ~StreamedAnswer() = default;
  // Takes one event, read whole.
  virtual void add(OrderedJson event) = 0;
  // Whether no event held any of an answer yet.
  virtual bool empty() const = 0;
  virtual OrderedJson finish() = 0;
};

// ---- Building a request -----------------------------------------------------------------

// The parts of one turn round's body.
struct TurnBodyParts {
  const ResolvedEngine* engine = nullptr;  // required
  std::uint64_t max_tokens = 0;
  std::uint64_t output_floor = 0;  // a raised floor outlasts the reasoning settings' own limit
  // The system text (a chat-completions view carries it already, see `put_system_text`).
  std::string system;
  OrderedJson messages = OrderedJson::array();
  OrderedJson tools = OrderedJson::array();  // from `tool_definitions`
  bool with_tools = true;
  std::string conversation_id;           // the prompt cache key where the provider takes one
  std::optional<std::string> container;  // a paused hosted tool's container
  // Marks the system text for the provider's prompt cache, cut before `cache_break` when it
  // holds it past its start.
  bool cache_system = false;
  std::string_view cache_break;
};

// An image of a tool result, already encoded.
struct EncodedImage {
  std::string media_type;  // "image/png", ...
  std::string base64;
};

// One tool result to hand back to the model.
struct ToolResultParts {
  std::string call_id;
  std::string result;                // the result text (JSON)
  std::vector<EncodedImage> images;  // sent only when the call did not fail
  bool failed = false;
};

// The parts of a private direct reply's body: one round, no tools.
struct DirectBodyParts {
  const ResolvedEngine* engine = nullptr;  // required
  std::uint64_t max_tokens = 0;
  std::string system;
  OrderedJson messages = OrderedJson::array();  // the history view in this dialect's form
  // Marks the system text for the provider's prompt cache, cut before `cache_break` when it
  // holds it past its start; unmarked, a messages provider takes the text as it stands.
  bool cache_system = false;
  std::string_view cache_break;
};

// A private direct reply as the thread keeps it: its visible text and the assistant message.
struct DirectReply {
  std::string text;
  OrderedJson assistant;
};

// What a reply that holds no answer this dialect can read fails with.
inline constexpr std::string_view kUnexpectedApiResponse = "Unexpected API response.";

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::uint8_t id() const = 0;
  virtual std::string_view name() const = 0;

  // ---- Requests
  virtual std::string endpoint_url(std::string_view base_url) const = 0;
  // The system message that leads a request view, when the dialect keeps one there.
  virtual std::optional<OrderedJson> system_message(std::string_view system) const = 0;
  // Gives the view's leading system message the round's system text, where it has one.
  virtual void put_system_text(std::vector<OrderedJson>& view, std::string_view system) const = 0;
  // A user message holding one text.
  virtual OrderedJson user_text(std::string_view text) const = 0;
  // An assistant message holding one text.
  virtual OrderedJson assistant_text(std::string_view text) const = 0;
  // Tool definitions (written in the messages form) in the form this dialect sends.
  virtual OrderedJson tool_definitions(const OrderedJson& tools) const = 0;
  // The provider's own web search as a tool definition, for engines that offer one.
  virtual std::optional<OrderedJson> hosted_web_search(const ResolvedEngine& engine) const = 0;
  // The body of a turn round, keys in the order providers have always been sent them.
  virtual OrderedJson turn_body(TurnBodyParts parts) const = 0;
  // The body of a one-shot question: one system text, one user text.
  virtual OrderedJson question_body(const ResolvedEngine& engine, std::uint32_t max_tokens, std::string_view system,
                                    std::string_view user) const = 0;
  // The body of a private direct reply, keys in the order providers have always been sent them.
  virtual OrderedJson direct_body(DirectBodyParts parts) const = 0;
  // An image as a content part of a message.
  virtual OrderedJson image_part(const EncodedImage& image) const = 0;
  // Rewrites a request view so that images of tool results travel where the dialect takes them.
  // A view that holds no image is left as it is.
  virtual void place_tool_result_images(std::vector<OrderedJson>& view, std::string_view model) const = 0;
  // One round's tool results, in call order: the message to store now for `result`, or none
  // when it joins `pending`, which `close_tool_results` turns into the message after the last.
  virtual std::optional<OrderedJson> tool_result(const ToolResultParts& result, OrderedJson& pending) const = 0;
  virtual std::optional<OrderedJson> close_tool_results(OrderedJson pending) const = 0;
  // Whether the history takes the chat-completions form (role "tool" messages, "image_url"
  // parts) that the context trimming and the council's reference are written for.
  virtual bool chat_completions_form() const = 0;
  // Whether a stored assistant message of a turn carries the pages the turn found.
  virtual bool stores_sources() const = 0;

  // ---- Replies
  // The assistant message of an answer, as it goes back into the history; none when the
  // answer holds none.
  virtual std::optional<OrderedJson> answer_message(const OrderedJson& reply) const = 0;
  // The visible text of an assistant message.
  virtual std::string message_text(const OrderedJson& message) const = 0;
  virtual std::vector<AnswerToolCall> tool_calls(const OrderedJson& message) const = 0;
  virtual AnswerJudgement judge(const OrderedJson& reply) const = 0;
  // The content parts of an answer that hold the provider's own web search (its progress and
  // the pages it cited); null when the dialect has none or the answer holds none.
  virtual const OrderedJson* hosted_search_content(const OrderedJson& reply) const = 0;
  // The text of an assistant message that holds one plain text (no tool call, no citation;
  // thinking beside it is no text), to be rewritten in place; null for any other message.
  virtual OrderedJson* plain_reply_text(OrderedJson& message) const = 0;
  // Drops the visible text of an assistant message whose tool call says the same text to the
  // person, where the dialect keeps calls apart from the text; leaves it otherwise.
  virtual void drop_said_text(OrderedJson& message) const = 0;
  // The visible text of a whole answer (empty when it has none).
  virtual std::string reply_text(const OrderedJson& reply) const = 0;
  // Whether the answer stopped at its output limit.
  virtual bool truncated(const OrderedJson& reply) const = 0;
  // A private direct reply; fails with `kUnexpectedApiResponse` when it holds no answer, or
  // with the model's words when it declined.
  virtual Result<DirectReply> direct_reply(const OrderedJson& reply) const = 0;

  // ---- Streamed replies
  // The text one stream event adds to the answer; none for any other event (tool-call
  // deltas, usage, stop reasons, thinking) and for an empty text.
  virtual std::optional<std::string> stream_text(const OrderedJson& event) const = 0;
  // The same read made from the event's JSON text without building it, for the common
  // events only. True when certain: the event reports no error and `text` is what
  // `stream_text` gives (empty for none). False sends the event to the whole reading.
  virtual bool quick_stream_text(std::string_view data, std::string& text) const {
    (void)data;
    (void)text;
    return false;
  }
  // The answer a finished stream assembled from its texts.
  virtual OrderedJson streamed_reply(std::string text) const = 0;
  // A builder of the whole answer of a stream.
  virtual std::unique_ptr<StreamedAnswer> streamed_answer() const = 0;
  // The text to announce of a whole answer that came in place of a stream.
  virtual std::string whole_reply_text(const OrderedJson& reply) const = 0;

  // ---- Failures
  // A failure status with its body and retry-after header.
  virtual ProviderFailure status_failure(const ResolvedEngine& engine, int status, std::string_view body,
                                         const std::optional<std::string>& retry_after) const = 0;
  // An answer that carried an error (`text`, the provider's words) in place of a reply.
  virtual ProviderFailure reply_failure(const ResolvedEngine& engine, std::string_view text) const = 0;
};

// Declares, inside a dialect's own class, every member `Dialect` leaves to it (all but
// `id` and `name`), so that the list is written once.
#define QV_DIALECT_MEMBERS \
  std::string endpoint_url(std::string_view base_url) const override; \
  std::optional<OrderedJson> system_message(std::string_view system) const override; \
  void put_system_text(std::vector<OrderedJson>& view, std::string_view system) const override; \
  OrderedJson user_text(std::string_view text) const override; \
  OrderedJson assistant_text(std::string_view text) const override; \
  OrderedJson tool_definitions(const OrderedJson& tools) const override; \
  std::optional<OrderedJson> hosted_web_search(const ResolvedEngine& engine) const override; \
  OrderedJson turn_body(TurnBodyParts parts) const override; \
  OrderedJson question_body(const ResolvedEngine& engine, std::uint32_t max_tokens, std::string_view system, std::string_view user) const override; \
  OrderedJson direct_body(DirectBodyParts parts) const override; \
  OrderedJson image_part(const EncodedImage& image) const override; \
  void place_tool_result_images(std::vector<OrderedJson>& view, std::string_view model) const override; \
  std::optional<OrderedJson> tool_result(const ToolResultParts& result, OrderedJson& pending) const override; \
  std::optional<OrderedJson> close_tool_results(OrderedJson pending) const override; \
  bool chat_completions_form() const override; \
  bool stores_sources() const override; \
  std::optional<OrderedJson> answer_message(const OrderedJson& reply) const override; \
  std::string message_text(const OrderedJson& message) const override; \
  std::vector<AnswerToolCall> tool_calls(const OrderedJson& message) const override; \
  AnswerJudgement judge(const OrderedJson& reply) const override; \
  const OrderedJson* hosted_search_content(const OrderedJson& reply) const override; \
  OrderedJson* plain_reply_text(OrderedJson& message) const override; \
  void drop_said_text(OrderedJson& message) const override; \
  std::string reply_text(const OrderedJson& reply) const override; \
  bool truncated(const OrderedJson& reply) const override; \
  Result<DirectReply> direct_reply(const OrderedJson& reply) const override; \
  std::optional<std::string> stream_text(const OrderedJson& event) const override; \
  OrderedJson streamed_reply(std::string text) const override; \
  std::unique_ptr<StreamedAnswer> streamed_answer() const override; \
  std::string whole_reply_text(const OrderedJson& reply) const override; \
  ProviderFailure status_failure(const ResolvedEngine& engine, int status, std::string_view body, const std::optional<std::string>& retry_after) const override; \
  ProviderFailure reply_failure(const ResolvedEngine& engine, std::string_view text) const override;

// The dialect of `kDialectOpenAi` or `kDialectAnthropic`, as `openai_compatible` reads it.
const Dialect& dialect_of(std::uint8_t dialect);
inline const Dialect& dialect_of(const ResolvedEngine& engine) { return dialect_of(engine.dialect); }

}  // namespace qv::providers
