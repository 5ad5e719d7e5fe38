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
#include "app/relay/ports.h"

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
  // Null: hook events feed nothing and a prompt gets no context.
  std::shared_ptr<const HookMemory> memory;
  // Null: a Stop wakes nothing.
  std::shared_ptr<const AgentStops> stops;
  // Null: status lines are read and dropped.
  std::shared_ptr<const PlanUsage> usage;
  // Null: no turn runs, every bridge request is answered as ended.
  std::shared_ptr<const CliBridge> bridge;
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
