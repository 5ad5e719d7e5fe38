#pragma once
// Looks at the sockets this test process holds, the way the kernel sees them: the
// connections a server running in the test has accepted on its port, and their options.

#include <chrono>
#include <cstdint>
#include <vector>

namespace qv::test {

// Whether each connection accepted on TCP `port` of this process (a socket whose own
// port is `port` and that has a peer) has TCP_NODELAY set, in descriptor order.
std::vector<bool> accepted_no_delay(std::uint16_t port);

// Waits until at least one connection is accepted on `port` and every accepted one has
// TCP_NODELAY; false when that does not happen within `limit`.
bool accepted_without_delay(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qv::test
