#pragma once
// What a coding-agent program prints while it works: one JSON document for a whole run, or
// one JSON event per line, read differently for each engine. Also the one usage shape the
// engines' token counts are brought into, the answer of a finished run, the pieces of a
// growing reply that a chat turn publishes, and the result of a tool call that goes back to
// the program over the tool bridge.
//
// Thread safety: pure functions; a `ReplyPieces` belongs to one turn.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::coding {

inline constexpr std::string_view kClaudeCodeReportedError = "Claude Code reported an error.";
inline constexpr std::string_view kOpenCodeReportedError = "OpenCode reported an error.";
inline constexpr std::string_view kGeminiReportedError = "Gemini CLI reported an error.";

// What one output line says; every field is optional.
struct CliEvent {
  std::optional<std::string> text;    // the complete text of one message of the reply
  std::optional<std::string> delta;   // a streamed piece, appended unchanged
  std::optional<std::string> result;  // Claude Code's final result
  std::optional<std::string> error;
  // {"input_tokens", "cache_read_input_tokens", "output_tokens"}; Claude Code's as written.
  std::optional<OrderedJson> usage;
  std::optional<OrderedJson> rate_limits;  // Claude Code's plan usage windows

  bool empty() const { return !text && !delta && !result && !error && !usage && !rate_limits; }
};

// One line for the engine "codex-cli", "gemini-cli", "opencode-cli" or (any other id)
// Claude Code. A line that is not a JSON object, or of a type the engine does not report,
// gives an empty event.
CliEvent parse_cli_event(std::string_view engine, std::string_view line);

// Codex's "usage" member (null: absent) in the common shape; none when absent.
std::optional<OrderedJson> normalize_codex_usage(const OrderedJson* usage);

// The answer of a finished Gemini CLI or OpenCode run from its whole output: the texts
// joined by a blank line and the deltas appended; the last reported error when the answer
// is blank and an error was seen.
Result<std::string> collect_stream_answer(std::string_view engine, std::string_view output);

// The reply a chat turn has published so far, piece by piece.
class ReplyPieces {
 public:
  // The trimmed part of `reply` after what was published; none when it is blank. Either way
  // the whole of `reply` counts as published afterwards.
  std::optional<std::string> take(std::string_view reply);
  const std::vector<std::string>& pieces() const { return pieces_; }

 private:
  std::size_t published_ = 0;
  std::vector<std::string> pieces_;
};

// The MCP "tools/call" result for a tool result text and its optional image bytes.
OrderedJson bridge_tool_result(std::string_view text, const std::string* image, bool is_error);

}  // namespace qv::coding
