#pragma once
// One relay connection: read the hook program's line, handle it by its kind, write at most
// one reply line, disconnect. See relay.h for the kinds.
//
// Thread safety: each connection is a task of its own; it shares only the services and the
// `Pending` map, both safe from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "app/async/task.h"
#include "app/relay/relay.h"

namespace qv::relay {

using RelaySocket = asio::local::stream_protocol::socket;

// The counter of open connections, decremented when the connection ends.
struct ConnectionSlot {
  std::shared_ptr<std::atomic<std::size_t>> open;
  ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> o) : open(std::move(o)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (open) open->fetch_sub(1);
  }
};

// The ids of one server's permission requests: "{pid}-{n}" with this process's id and the
// next request number, from 1.
class HookRequestIds {
 public:
  std::string next();

 private:
  std::atomic<std::uint64_t> count_{0};
};

Task<void> relay_connection(std::shared_ptr<const RelayServices> services, std::shared_ptr<HookRequestIds> ids,
                            AsyncRuntime& runtime, RelaySocket socket, std::shared_ptr<ConnectionSlot> slot);

}  // namespace qv::relay
