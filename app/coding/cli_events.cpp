/*
 * Parses each output line as JSON and hands it to one of four readers, chosen by engine id, which
 * look values up by slash-separated paths and fill the event fields the line speaks of. A lookup
 * that misses gives null, none or zero instead of failing, so a line of an unexpected shape costs
 * at most its own fields. The stream collector runs this parser over a whole output and folds the
 * events into one answer or error. The reply pieces keep their position between calls, and they
 * and the tool result builder work without the parser.
 */
#include "app/coding/cli_events.h"

#include <cstdint>

#include "app/core/base64.h"
#include "app/core/image_signature.h"
#include "app/core/utf8.h"

namespace qv::coding {

namespace {

// The member at `pointer`, or null when a step of it is missing or not an object.
const OrderedJson* at(const OrderedJson& document, const char* pointer) {
  // Each round drops the leading slash and takes the key up to the next one: "/message/content"
  // looks up "message", leaves "/content", then looks up "content". The first character is dropped
  // unchecked, so a path must start with a slash. Arrays are not stepped into, and an empty path
  // gives the document itself. The result points into `document` and must not outlive it.
  const OrderedJson* node = &document;
  std::string_view path(pointer);
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::size_t end = path.find('/');
    const std::string_view key = path.substr(0, end);
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  return node;
}

std::optional<std::string> string_at(const OrderedJson& document, const char* pointer) {
  const OrderedJson* node = at(document, pointer);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

bool has(const OrderedJson& document, const char* pointer) { return at(document, pointer) != nullptr; }

// A JSON integer of at least 0; anything else counts as none.
std::optional<std::uint64_t> count_value(const OrderedJson* node) {
  if (node == nullptr) return std::nullopt;
  if (node->is_number_unsigned()) return node->get<std::uint64_t>();
  // Covers a value held as a signed integer; a negative one or a fraction falls through to none.
  if (node->is_number_integer() && node->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(node->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t count(const OrderedJson& document, const char* pointer) {
  return count_value(at(document, pointer)).value_or(0);
}

// Unsigned subtraction would wrap to a huge number when `b` is larger, so the difference stops at
// 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

OrderedJson usage_of(std::uint64_t input, std::uint64_t cache_read, std::uint64_t output) {
  OrderedJson usage = OrderedJson::object();
  usage["input_tokens"] = input;
  usage["cache_read_input_tokens"] = cache_read;
  usage["output_tokens"] = output;
  return usage;
}

CliEvent claude_event(std::string_view type, const OrderedJson& doc) {
  CliEvent event;
  if (type == "assistant") {
    const OrderedJson* content = at(doc, "/message/content");
    if (content == nullptr || !content->is_array()) return event;
    // Text blocks are joined with nothing between them, and blocks of other types are skipped. A
    // message without text leaves `event.text` unset.
    std::string joined;
    for (const auto& block : *content)
      if (block.is_object() && block.value("type", OrderedJson()) == "text")
        if (auto text = string_at(block, "/text")) joined += *text;
    if (!joined.empty()) event.text = std::move(joined);
  } else if (type == "result") {
    if (const OrderedJson* usage = at(doc, "/usage")) event.usage = *usage;
    // Only a JSON true marks an error; a missing member compares as null. The same "result" text
    // then becomes the error, and `event.result` stays unset.
    if (doc.value("is_error", OrderedJson()) == true)
      event.error = string_at(doc, "/result").value_or(std::string(kClaudeCodeReportedError));
    else
      event.result = string_at(doc, "/result");
  } else if (type == "rate_limit_event") {
    const OrderedJson* windows = at(doc, "/rate_limit_info/unifiedWindows");
    if (windows != nullptr && windows->is_object()) event.rate_limits = *windows;
  }
  return event;
}

CliEvent codex_event(std::string_view type, const OrderedJson& doc) {
  CliEvent event;
  if (type == "item.completed") {
    if (string_at(doc, "/item/type") == "agent_message") event.text = string_at(doc, "/item/text");
  } else if (type == "turn.completed") {
    event.usage = normalize_codex_usage(at(doc, "/usage"));
  } else if (type == "error" || type == "turn.failed") {
    if (has(doc, "/error/message"))
      event.error = string_at(doc, "/error/message");
    else
      event.error = string_at(doc, "/message");
    // Codex reports each retry of its stream as an "error" and goes on; a run that fails
    // for good ends with "turn.failed".
    if (type == "error" && event.error && event.error->starts_with("Reconnecting...")) event.error.reset();
  }
  return event;
}

CliEvent opencode_event(std::string_view type, const OrderedJson& doc) {
  CliEvent event;
  if (type == "text") {
    auto text = string_at(doc, "/part/text");
    // An empty text would still make `collect_stream_answer` add a blank line to the answer, so it
    // is not reported.
    if (text && !text->empty()) event.text = std::move(text);
  } else if (type == "error") {
    // The message may sit in either of two places; the first wins when it is present, and a value
    // that is not a string gives the fixed text.
    const OrderedJson* message = has(doc, "/error/message") ? at(doc, "/error/message") : at(doc, "/error/data/message");
    event.error = message != nullptr && message->is_string() ? message->get<std::string>()
                                                             : std::string(kOpenCodeReportedError);
  } else if (type == "step_finish") {
    const OrderedJson* tokens = at(doc, "/part/tokens");
    if (tokens == nullptr) return event;
    // Reasoning tokens count as output: 40 output and 10 reasoning give 50.
    event.usage = usage_of(count(*tokens, "/input"), count(*tokens, "/cache/read"),
                           count(*tokens, "/output") + count(*tokens, "/reasoning"));
  }
  return event;
}

CliEvent gemini_event(std::string_view type, const OrderedJson& doc) {
  CliEvent event;
  if (type == "message") {
    if (doc.value("role", OrderedJson()) != "assistant") return event;
    auto content = string_at(doc, "/content");
    if (!content) return event;
    // This choice decides the joining later: a delta is glued to the answer so far, a full text is
    // set off by a blank line.
    if (doc.value("delta", OrderedJson()) == true)
      event.delta = std::move(content);
    else
      event.text = std::move(content);
  } else if (type == "error") {
    // A warning must not become an error, or it would be reported as the failure of a run with a
    // blank answer.
    if (doc.value("severity", OrderedJson()) == "warning") return event;
    event.error = string_at(doc, "/message");
  } else if (type == "result") {
    if (const OrderedJson* stats = at(doc, "/stats")) {
      // The longer name is preferred and the short one read only when it is absent. The cached
      // tokens are part of the input count and are taken out: 1000 input with 300 cached gives 700
      // and 300.
      const std::uint64_t input = count(*stats, has(*stats, "/input_tokens") ? "/input_tokens" : "/input");
      const std::uint64_t cached = count(*stats, "/cached");
      const std::uint64_t output = count(*stats, has(*stats, "/output_tokens") ? "/output_tokens" : "/output");
      event.usage = usage_of(minus(input, cached), cached, output);
    }
    if (doc.value("status", OrderedJson()) == "error")
      event.error = string_at(doc, "/error/message").value_or(std::string(kGeminiReportedError));
  }
  return event;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

CliEvent parse_cli_event(std::string_view engine, std::string_view line) {
  const OrderedJson doc = parse_ordered_json_or_discarded(line);
  if (doc.is_discarded() || !doc.is_object()) return {};
  // A line without a string "type" gets an empty one, which no reader matches, so its event is
  // empty.
  const std::string type = string_at(doc, "/type").value_or(std::string());
  if (engine == "codex-cli") return codex_event(type, doc);
  if (engine == "gemini-cli") return gemini_event(type, doc);
  if (engine == "opencode-cli") return opencode_event(type, doc);
  return claude_event(type, doc);
}

std::optional<OrderedJson> normalize_codex_usage(const OrderedJson* usage) {
  if (usage == nullptr) return std::nullopt;
  // A usage member that is present but not an object gives zeros, unlike an absent one, which
  // gives none.
  if (!usage->is_object()) return usage_of(0, 0, 0);
  const std::uint64_t input = count(*usage, "/input_tokens");
  const auto cached = count_value(at(*usage, "/cached_input_tokens"));
  // Cached tokens are taken out of the input: 1200 input with 1000 cached gives 200 and 1000.
  return usage_of(cached ? minus(input, *cached) : input, cached.value_or(0), count(*usage, "/output_tokens"));
}

Result<std::string> collect_stream_answer(std::string_view engine, std::string_view output) {
  std::string answer;
  std::optional<std::string> error;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    CliEvent event = parse_cli_event(engine, line);
    if (event.text) {
      // Two texts "A" and "B" give "A", a blank line, "B"; the deltas "Hel" and "lo" give "Hello".
      if (!answer.empty()) answer += "\n\n";
      answer += *event.text;
    }
    if (event.delta) answer += *event.delta;
    if (event.error) error = std::move(event.error);
  }
  // An error seen along the way is dropped once there is some answer to give.
  if (error && is_blank(answer)) return fail(std::move(*error));
  return answer;
}

std::optional<std::string> ReplyPieces::take(std::string_view reply) {
  std::string_view piece;
  // A length inside a character publishes nothing new: the cut would split it.
  if (published_ <= reply.size() &&
      (published_ == reply.size() || (static_cast<unsigned char>(reply[published_]) & 0xC0) != 0x80))
    piece = reply.substr(published_);
  // After "Hi." the position is 3, so "Hi. Done." next gives "Done.". A shorter reply gives
  // nothing and moves the position back to its end.
  published_ = reply.size();
  std::string trimmed = trim(piece);
  if (trimmed.empty()) return std::nullopt;
  pieces_.push_back(trimmed);
  return trimmed;
}

OrderedJson bridge_tool_result(std::string_view text, const std::string* image, bool is_error) {
  OrderedJson content = OrderedJson::array();
  OrderedJson part_text = OrderedJson::object();
  part_text["type"] = "text";
  part_text["text"] = std::string(text);
  content.push_back(std::move(part_text));
  if (image != nullptr) {
    OrderedJson part = OrderedJson::object();
    part["type"] = "image";
    // The type comes from the bytes themselves, with PNG assumed when they are not recognised.
    part["mimeType"] = sniff_image_mime(*image).value_or("image/png");
    part["data"] = base64_encode(*image);
    content.push_back(std::move(part));
  }
  OrderedJson result = OrderedJson::object();
  result["content"] = std::move(content);
  result["isError"] = is_error;
  return result;
}

}  // namespace qv::coding
