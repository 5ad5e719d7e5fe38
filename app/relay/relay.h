#pragma once
// The hook relay: the desktop program's end of the socket that the hook program reaches it
// on (app/platform/relay_socket.h). Every connection carries one JSON line from the hook
// program and at most one reply line back:
// - a status line (`quonvelli_kind` "statusline") hands the agent's plan usage on and gets
//   no reply;
// - a bridge request (`quonvelli_kind` "mcp") goes to the running CLI turn its token names
//   and gets {"result": ...} or {"error": ...};
// - a hook event is shown to the island (`hook`) and fed to shared memory; a `Stop` wakes
//   the check-backs waiting for an agent, a `UserPromptSubmit` may get shared-memory
//   context back within 0.9 s;
// - a `PermissionRequest` (also an AskUserQuestion) waits in `Pending` for the island or a
//   remote approval, and its answer goes back as the reply.
//
// Thread safety: the server and its connections run as tasks on the runtime; the services
// are called from those tasks (the blocking ones on the runtime's blocking pool) and must be
// safe from any thread. The server object may be destroyed from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}
namespace qv::approvals {
class Pending;
}

namespace qv::relay {

inline constexpr std::size_t kMaxRelayConnections = 64;
inline constexpr std::size_t kMaxPendingHookRequests = 32;
inline constexpr std::size_t kRelayLineLimit = 1'048'576;
inline constexpr std::size_t kRelayReadChunk = 4096;

// The waits of a connection; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds read_wait{5000};       // for the one line
  std::chrono::milliseconds ack_wait{800};         // for the island to show a request
  std::chrono::milliseconds decision_wait{108000};  // for the answer once shown
  std::chrono::milliseconds prompt_wait{900};      // for a prompt's shared-memory context
  std::chrono::milliseconds bridge_linger{15000};  // for the hook program to read a bridge reply
};

struct RelayServices {
  approvals::Pending* pending = nullptr;
  ipc::EventSink* events = nullptr;
  // Shared memory's turn for one hook event: the context for a prompt, else none. Null: none.
  std::function<Task<std::optional<std::string>>(Json message)> harness_turn;
  // The shared-memory store's revision; none when it is unavailable.
  std::function<std::optional<std::uint64_t>()> memory_revision;
  // Blocking; run on the blocking pool after the hook program was let go.
  std::function<void(const OrderedJson& message)> agent_stopped;
  std::function<void(const std::string& source, const Json& rate_limits)> plan_usage;
  // A bridge request to the CLI turn with this token: {"result": ...} or {"error": ...}.
  // Null: no turn runs, every request is answered as ended.
  std::function<Task<OrderedJson>(std::string token, std::string method, Json params)> bridge;
  RelayTimings timings;
};

// Serves the socket at `socket_path` until destroyed; destroying it stops taking
// connections and removes the socket file (when it is still this server's). Fails with
// the sentence of `open_relay_listener`, e.g. when another program serves it.
class RelayServer {
 public:
  virtual ~RelayServer() = default;
  virtual const std::filesystem::path& socket_path() const = 0;
  // Connections being handled now.
  virtual std::size_t open_connections() const = 0;
};

Result<std::unique_ptr<RelayServer>> start_relay_server(AsyncRuntime& runtime, RelayServices services,
                                                        const std::filesystem::path& socket_path);

}  // namespace qv::relay
