#pragma once
// Our MCP client: one session with one server, over a child process's standard input and
// output (one JSON-RPC message per line) or over streamable HTTP (JSON or server-sent-event
// answers, the server's session id and the protocol version on every later request, a
// DELETE when the session ends).
//
// A session owns its transport: dropping it, or `cancel()`, ends it, kills a child process
// (its whole process group) and closes the HTTP connections. Nothing is cached or shared
// between sessions. Deadlines read an injected clock, so tests advance time instead of
// waiting it out.
//
// Thread safety: a session may be used from several coroutines at once; requests are matched
// to their answers by id. Its background readers run on strands of the executor it was
// connected on.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"
#include "app/mcp/config.h"

namespace qv::mcp {

inline constexpr std::string_view kClientName = "Quonvelli";
inline constexpr std::string_view kClientVersion = "0.1.1";
inline constexpr std::string_view kProtocolVersion = "2026-07-28";
inline constexpr std::size_t kMaxSseEventBytes = 2'097'152;
inline constexpr std::chrono::milliseconds kHandshakeLimit{15'000};
inline constexpr std::chrono::milliseconds kDiscoveryLimit{30'000};
inline constexpr std::chrono::milliseconds kHttpConnectTimeout{15'000};
// CREATE_NO_WINDOW: recorded with every launch; it only means something on Windows.
inline constexpr unsigned kCreateNoWindow = 0x08000000;

// The protocol versions this client speaks; a server may answer any of them.
bool is_supported_protocol_version(std::string_view version);

// The initialize request's parameters: protocol version, capabilities with the MCP Apps
// extension, client name and version.
OrderedJson mcp_client_info();

struct ConnectOptions {
  Clock clock;  // the handshake deadline reads it
  // Set only by tests: the HTTP transport trusts a test authority and reaches its host names
  // on loopback. A pointer, so that a default `ConnectOptions` stays cheap to copy and destroy.
  std::shared_ptr<const http::HttpTestSeam> http_test;
};

class McpClientSession {
 public:
  struct Impl;
  explicit McpClientSession(std::shared_ptr<Impl> impl);
  ~McpClientSession();  // ends the session
  McpClientSession(const McpClientSession&) = delete;
  McpClientSession& operator=(const McpClientSession&) = delete;

  // The server's initialize answer: `protocolVersion`, `capabilities`, `serverInfo`.
  const OrderedJson& server_info() const;
  std::string protocol_version() const;

  // One JSON-RPC request; the answer's `result`, or the error ("MCP error {code}: {message}",
  // or why the transport failed).
  Task<Result<OrderedJson>> request(std::string method, OrderedJson params);
  // Every tool of every page of `tools/list`, in the order listed.
  Task<Result<std::vector<OrderedJson>>> list_tools();
  Task<Result<OrderedJson>> call_tool(std::string name, OrderedJson arguments);

  // The cancellation handle: ends the session now.
  void cancel();
  bool ended() const;
  // The child's process id (its process group), for a command server.
  std::optional<int> child_pid() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a session. `env` and `headers` hold resolved values; `config.env`/`config.headers`
// are not read. Failures: "Could not find {}: {}", "Could not launch {}: {}", the header
// refusals, "MCP handshake failed: {}" and "MCP handshake timed out.". Nothing is left
// running after a failure.
Task<Result<std::unique_ptr<McpClientSession>>> connect_mcp_server(const ServerConfig& config,
                                                                    std::map<std::string, std::string> env,
                                                                    std::map<std::string, std::string> headers,
                                                                    ConnectOptions options = {});

// Waits until `clock` reads at least `deadline_ms`.
Task<void> wait_until(Clock clock, std::uint64_t deadline_ms);

// Lists the session's tools under the 30-second discovery deadline; nullopt when it passed
// (the listing is dropped, the session stays open).
Task<std::optional<Result<std::vector<OrderedJson>>>> limit_tool_discovery(McpClientSession& session, Clock clock);

// ---- the program search and the launch line (pure) ----

struct ProgramSearch {
  std::optional<std::string> path;     // PATH, entries separated by ":"
  std::optional<std::string> pathext;  // PATHEXT, ";"-separated extensions; only applies when set
  std::string profile;                 // what a leading "~" of a PATH entry stands for
};

// This process's PATH and PATHEXT, and USERPROFILE or else the home folder.
ProgramSearch program_search_from_environment();

// The executable file a bare `command` names along PATH, in a folder the trusted program
// search would run it from (absolute, and no other account may write to it or above it); a
// command holding "/" or "\" is returned as written. The error is the reason: "cannot find
// binary path", or "no path to search and provided name is not an absolute path".
Result<std::string> find_program(std::string_view command, const ProgramSearch& search);

// One argument quoted by the Windows command-line rules (CommandLineToArgvW reads it back).
std::string windows_quote_arg(std::string_view arg);
// One argument escaped for "cmd.exe /e:ON /v:OFF /d /c", or none when it cannot be passed safely.
std::optional<std::string> batch_escape_arg(std::string_view arg);

struct LaunchPlan {
  std::vector<std::string> argv;  // what is started
  std::string command_line;       // the same as one Windows command line
  unsigned creation_flags = kCreateNoWindow;
  bool through_interpreter = false;  // a .bat or .cmd program runs through cmd.exe
};

// How the found program starts with `args`; "batch file arguments are invalid" when a batch
// file's argument cannot be passed safely.
Result<LaunchPlan> plan_launch(const std::string& program, const std::vector<std::string>& args);

// ---- HTTP headers ----

// The configured headers checked for sending: "Invalid MCP header name: invalid HTTP header
// name", "MCP credentials cannot use routing or transport headers." or "Invalid MCP header value.".
Result<void> check_mcp_headers(const std::map<std::string, std::string>& headers);

// True for 127.0.0.1, localhost and ::1: the only hosts plain http may carry headers to.
bool is_loopback_host(std::string_view host);

}  // namespace qv::mcp
