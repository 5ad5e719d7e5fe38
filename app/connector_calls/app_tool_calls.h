#pragma once
// Tool calls of MCP App interfaces: a frame in a chat asks the core to run a tool of the
// server its interface came from (`mcp_app_call_tool`). The request is checked, an interface
// session for the card's companion and connection is opened or shared, and the tool runs
// through the companion's own call path, with its access, blocking, policy and approval
// checks; the answer is the call's result object, and nothing of it enters the chat history.
//
// Interface sessions are kept for 120 seconds from their opening, per (companion,
// connection), so an interface calling several tools in a row connects once. A failed call
// drops the session it used, and only that one.
//
// Thread safety: the cache is one map behind its own lock, held for lookups and updates
// only, never while a session opens or a tool runs. Openings for one (companion,
// connection) wait for each other; openings for different ones run side by side. A session
// lives as long as its last holder, so a call keeps its session when the entry goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/turn_connectors.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
class StopSignal;
}

namespace qv::connector_calls {

inline constexpr std::chrono::seconds kInterfaceSessionAge{120};
inline constexpr std::size_t kMaxInterfaceToolBytes = 500;
inline constexpr std::size_t kMaxInterfaceArgumentBytes = 65'536;

// The command's `request`.
struct ToolCallRequest {
  std::string companion_id;
  std::string connector;  // "api:{id}" or "mcp:{server name}"
  std::string tool;       // the server's own name
  OrderedJson arguments;  // null when absent
};

// The record as the command reads it: "missing field `{}`" or "invalid type ... for `{}`".
Result<ToolCallRequest> read_tool_call_request(const OrderedJson& value);

using InterfaceSession = std::shared_ptr<const connectors::TurnConnectors>;

class InterfaceSessionCache {
 public:
  using Opener = std::function<Task<Result<InterfaceSession>>()>;
  // The entries' ages are read from `time`'s steady clock.
  explicit InterfaceSessionCache(const TimeSource& time = system_time());

  // The key's session when one opened less than 120 seconds ago, else the one `open` gives
  // (kept from now on). Entries 120 seconds old or older go first. While an opening for the
  // key runs, a caller waits for it, then looks again.
  Task<Result<InterfaceSession>> share_or_open(std::string companion_id, std::string connector, Opener open);
  // Drops the key's entry, if it still holds `used`.
  void forget(const std::string& companion_id, const std::string& connector, const InterfaceSession& used);

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    std::uint64_t opened_ms = 0;
    InterfaceSession session;
  };
  std::uint64_t now_ms() const;

  const TimeSource& time_;
  mutable Mutex mu_;
  std::map<Key, Entry> entries_ GUARDED_BY(mu_);
  std::map<Key, std::shared_ptr<StopSignal>> opening_ GUARDED_BY(mu_);  // raised when the opening ends
};

// The program's one cache.
InterfaceSessionCache& interface_session_cache();

// The connector state of one admitted connection for a companion: its mcp.json server or
// saved MCP connection connected, with the companion as the record's companion. Refusals:
// the companion's load error, "This companion no longer has access to the connector. No
// action was taken.", mcp.json's and the connections' read errors, and "The connector is not
// connected. Check it in Settings, Apps." when nothing connected. Store and file reads go to
// `runtime`'s blocking pool (null: they run in the task).
Task<Result<InterfaceSession>> open_interface_session(const connectors::TurnConnectorServices& services,
                                                      AsyncRuntime* runtime, std::string companion_id,
                                                      std::string connector);

// Opens an interface session for (companion, connector).
class InterfaceSessionOpener {
 public:
  virtual ~InterfaceSessionOpener() = default;
  virtual Task<Result<InterfaceSession>> open(std::string companion_id, std::string connector) const = 0;
};

// `open_interface_session` over `services`, which must outlive the opener.
class TurnSessionOpener : public InterfaceSessionOpener {
 public:
  TurnSessionOpener(const connectors::TurnConnectorServices& services, AsyncRuntime* runtime)
      : services_(services), runtime_(runtime) {}
  Task<Result<InterfaceSession>> open(std::string companion_id, std::string connector) const override;

 private:
  const connectors::TurnConnectorServices& services_;
  AsyncRuntime* runtime_;
};

struct AppToolCallServices {
  const ConnectorCallServices* calls = nullptr;  // the companion's call path
  InterfaceSessionCache* cache = nullptr;
  const InterfaceSessionOpener* sessions = nullptr;  // null: nothing connects
};

// `mcp_app_call_tool` from `window`: the call's result object, or the sentence why not.
Task<Result<OrderedJson>> mcp_app_call_tool(const AppToolCallServices& services, std::string window,
                                            ToolCallRequest request);

// What the running program opens interface sessions with: the companions store, the data
// folder, the credential store and the runtime of `services`.
connectors::TurnConnectorServices program_turn_connector_services(const ConnectorCallServices& services);

}  // namespace qv::connector_calls
