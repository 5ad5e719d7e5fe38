#pragma once
// Who is at the other end of a loopback TCP connection, read from the system's socket tables.
//
// Thread safety: stateless; may be called from any thread.

#include <sys/types.h>

namespace qv::platform {

// True when a process of the process group `group` holds the other end of the connected
// IPv4 loopback TCP socket `fd`. False when it cannot be told (another user's process, a
// connection that already ended).
bool tcp_peer_in_group(int fd, pid_t group);

}  // namespace qv::platform
