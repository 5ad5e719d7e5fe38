#pragma once
// A companion's call of an MCP tool through one of its turn's sessions, and what the model
// reads of the answer. Before anything is sent the call is checked again: the companion
// must still hold the server or connection, the tool must not be blocked by the server's
// app rules or denied by the companion's tool permissions, and the person approves it where
// a permission, a metered app or a mail-sending name asks for that; the access and the
// permissions are read once before and, when a person answered, once more after the answer.
// The answer is stripped of the fields the app rules name and of every form of the session's
// credentials, then shaped into at most 49,152 bytes of text, one checked picture and, for a
// tool with an interface, the MCP App card.
//
// Thread safety: the record is only read; any number of calls may share it and its
// sessions at once. Store and file reads go to the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/approvals/log.h"
#include "app/async/task.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/turn_connectors.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/mcp/apps.h"
#include "app/tools/dispatch.h"

namespace qv::connector_calls {

inline constexpr std::size_t kMcpImageBase64Chars = 4'194'304;
inline constexpr std::chrono::seconds kMcpCallFloor{30};
inline constexpr std::chrono::seconds kMcpCallCeiling{300};

// The time a tools/call may take: the app rule's seconds held to 30 to 300, 30 without one.
std::chrono::milliseconds mcp_call_limit(std::optional<std::uint64_t> rule_seconds);

// Whether the person approves a call of `tool` because of its app's meter or its name: a
// metered app's tool that is not free, or else a name that (ASCII lower-cased) holds
// "email", "sendmail", or both "mail" and "send".
bool mcp_call_needs_prompt(const mcp::AppRules& rules, std::string_view tool);

// Removes each "."-separated key path from `structuredContent` and from the text parts of
// `content` whose text is JSON (written again compactly only when something went).
void strip_mcp_response_fields(OrderedJson& result, const std::vector<std::string>& paths);

// The server's answer as a JSON object (`content`, `structuredContent`, `isError`, `_meta` as
// sent, stripped and redacted), or the refusal or failure sentence. Nothing is sent to the
// server unless every check before the request passed. The record must outlive the call. A
// card the call asks for goes to `events`, the calling turn's (null: none).
Task<Result<OrderedJson>> call_mcp_tool(const ConnectorCallServices& services,
                                        const connectors::TurnConnectors& record, connectors::ToolRoute route,
                                        OrderedJson arguments, std::optional<approvals::TurnScope> scope,
                                        ipc::EventSink* events);

// What the model reads of a call result: the tool's text as it is, or for an error result
// the compact JSON {"error": text, "isError": true}; with the first acceptable picture's bytes.
tools::ToolResult mcp_tool_output(const OrderedJson& result);

// The tool output of a finished call and, when the tool has an interface that loads, its
// card (a failure to load is logged and leaves the output as it is).
Task<tools::ConnectorAnswer> shape_mcp_result(const ConnectorCallServices& services,
                                              const connectors::TurnConnectors& record,
                                              connectors::ToolRoute route, OrderedJson arguments,
                                              OrderedJson result);

}  // namespace qv::connector_calls
