#pragma once
// The interfaces MCP servers give their tools: the HTML document read after a tool call,
// checked and kept once per digest in "mcp-apps" under the data folder, the card that shows
// it with its content-security lists and permissions, and the content-security text of its
// frame.
//
// Thread safety: the store takes no lock: a file is only ever created whole, with the same
// bytes by every writer of one digest. The rest are pure functions, and a fetch runs in the
// tool call's task.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/mcp/apps.h"

namespace qv::mcp {

class McpClientSession;

inline constexpr std::size_t kMaxInterfaceBytes = 2'097'152;
inline constexpr std::size_t kMaxCardInputBytes = 65'536;
inline constexpr std::size_t kMaxCardResultBytes = 524'288;
inline constexpr std::size_t kMaxCspDomains = 64;
inline constexpr std::chrono::milliseconds kInterfaceReadLimit{30'000};

// Keeps `document` as "{sha256}.html" in `folder` (the data folder's "mcp-apps" unless
// given) unless it is there already, and answers the digest.
Result<std::string> store_mcp_app_document(std::string_view document, std::optional<std::filesystem::path> folder = {});

// One content-security entry: "https://" or "wss://", a public host name (an optional
// leading "*."), an optional port of 1 to 65535, and nothing else.
bool accept_csp_domain(const Json& entry);
// The accepted entries, trimmed, sorted, without duplicates, at most 64; not an array: none.
std::vector<std::string> sanitize_csp_domains(const Json* value);

// Read from an interface's `ui` metadata; absent or malformed parts count as empty or false.
Csp read_mcp_app_csp(const Json* ui);
// The four lists of a `csp` object, each through `sanitize_csp_domains`.
Csp sanitize_csp(const Json* csp);
Permissions read_mcp_app_permissions(const Json* ui);
bool read_mcp_app_prefers_border(const Json* ui);

// `value` when its compact JSON has at most `limit` bytes; otherwise a text part saying it is
// too large, with the value's own `isError` (or false).
OrderedJson cap_interface_value(const OrderedJson& value, std::size_t limit);

// The frame's Content-Security-Policy from four sanitised lists.
std::string frame_csp_text(const Csp& csp);

// What a finished tool call gives the interface fetch.
struct InterfaceCall {
  std::string companion_id;
  std::string connector;    // "api:{id}" or "mcp:{server name}"
  std::string server_name;
  std::string tool_name;
  McpAppTool tool;          // the interface URI and the tool's `_meta`
  OrderedJson arguments;
  OrderedJson result;
};

// The card for `call`, reading its interface on `session`; none when the tool failed, or
// when the interface cannot be had, which is logged as "MCP App {server}: {sentence}".
Task<std::optional<McpAppCard>> fetch_mcp_app_interface(McpClientSession& session, InterfaceCall call, Clock clock,
                                                        std::optional<std::filesystem::path> store_folder = {});

}  // namespace qv::mcp
