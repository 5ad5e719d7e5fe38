#pragma once
// The messages of a Cursor agent run: what the client appends (each encoder returns the bytes
// of one ClientMessage) and what arrives on the run's stream (read into `ServerMessage`).
// The bytes are fixed: the same content always gives exactly these fields in this order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/json.h"

namespace qv::cursor {

// A tool call of a run that waits for its result.
struct PendingCursorCall {
  std::string exec_id;
  std::string call_id;
  std::uint64_t exec_number = 0;
};

inline constexpr std::string_view kToolServerName = "pi-agent";
inline constexpr std::string_view kUnsupportedExecText = "This tool is not available here; use the MCP tools instead.";

// ---- naming and transport ----

std::string encode_run_request_id(std::string_view request_id);
std::string encode_append_request(std::string_view run_request_id, std::uint64_t sequence,
                                  std::string_view client_message);

// ---- ClientMessage members ----

std::string heartbeat_message();  // the two bytes 3A 00
std::string wrap_exec_reply(std::uint64_t exec_number, std::string_view exec_id, std::uint32_t kind_field,
                            std::string_view result);
// The tool result; a blank text is sent as "(empty result)", any other text untrimmed.
std::string encode_cursor_tool_result(const PendingCursorCall& call, std::string_view result_text);
// `get_result` is {1: data} for a known blob, else empty.
std::string wrap_blob_reply(std::uint64_t number, std::string_view get_result);
std::string wrap_blob_stored(std::uint64_t number);
std::string wrap_prompt_answer(std::uint64_t number, std::uint32_t kind, std::string_view answer);
std::string wrap_exec_control(std::uint32_t member_field, std::string_view member);
std::string encode_exec_unsupported(std::uint64_t exec_number);
std::string encode_exec_close(std::uint64_t exec_number);

// ---- results of the service's requests ----

// One rule per system text, numbered from 0, then one tool spec per tool.
std::string encode_context_result(const std::vector<std::string>& system_texts,
                                  const std::vector<std::string>& tool_specs);
std::string encode_tool_spec(std::string_view name, std::string_view description, std::string_view schema_value);
// The one server with its tools, or the empty result.
std::string encode_tool_listing_result(const std::vector<std::string>& tool_specs, bool serve);
// The fixed answer of a prompt kind; none for kinds that get no answer.
std::optional<std::string> prompt_answer_for(std::uint32_t kind);

// ---- what the stream carries ----

struct RunText {
  std::string text;
};
struct RunUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};
struct RunExpectedCalls {
  std::uint64_t count = 0;
};
struct ExecRequest {
  std::uint64_t number = 0;
  std::string exec_id;
  std::uint32_t kind = 0;  // the member's field number; 0 when there is none
  std::string member;
};
struct BlobRequest {
  enum class Op { get, put, other } op = Op::other;
  std::uint64_t number = 0;
  std::string id;
  std::string data;
};
struct PromptRequest {
  std::uint64_t number = 0;
  std::uint32_t kind = 0;  // 0: no member
};
struct IgnoredMessage {};

using ServerMessage =
    std::variant<IgnoredMessage, RunText, RunUsage, RunExpectedCalls, ExecRequest, BlobRequest, PromptRequest>;

ServerMessage decode_server_message(std::string_view bytes);

// A tool call request (kind 11) as the chat loop sees it.
struct CursorToolCallRequest {
  std::string call_id;  // sanitised
  OrderedJson call;     // {"id","type":"function","function":{"name","arguments"}}
};
CursorToolCallRequest read_cursor_tool_call(std::string_view member);

// Letters, digits and '-' kept, anything else '_', at most 64 characters, "call" when empty.
std::string sanitize_call_id(std::string_view text);

}  // namespace qv::cursor
