#pragma once
// The services the relay hands its connections to, each a small interface here. The relay
// module implements them over the areas that own them (shared memory, the check-backs, the
// plan usage store, the CLI turns) and passes them in `RelayServices`; a test passes fakes.
// The answer of a missing one is given at its member there.
//
// Thread safety: connections call them from any thread (the blocking ones on the runtime's
// blocking pool); an implementation guards its own state.

#include <cstdint>
#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"

namespace qv::relay {

// Shared memory's side of the hook events.
class HookMemory {
 public:
  virtual ~HookMemory() = default;
  // Shared memory's turn for one hook event: the context for a prompt, else none.
  virtual Task<std::optional<std::string>> harness_turn(Json message) const = 0;
  // The store's revision; none when it is unavailable. Blocking.
  virtual std::optional<std::uint64_t> revision() const = 0;
};

// Wakes what waits for an agent that stopped. Blocking; run after the hook program was let go.
class AgentStops {
 public:
  virtual ~AgentStops() = default;
  virtual void agent_stopped(const OrderedJson& message) const = 0;
};

// Keeps an agent's plan usage from its status line. Blocking.
class PlanUsage {
 public:
  virtual ~PlanUsage() = default;
  virtual void record(const std::string& source, const Json& rate_limits) const = 0;
};

// The running CLI turns, by bridge token.
class CliBridge {
 public:
  virtual ~CliBridge() = default;
  // {"result": ...} or {"error": ...}.
  virtual Task<OrderedJson> ask(std::string token, std::string method, Json params) const = 0;
};

}  // namespace qv::relay
