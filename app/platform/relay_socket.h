#pragma once
// The socket the hook program reaches the desktop program on: a Unix stream socket
// `relay.sock` in a folder `quonvelli-{uid}` of $XDG_RUNTIME_DIR (an absolute one), else of
// the local folder's "run". The folder is 0700 and the socket 0600, so only this user can
// connect; each connection's peer is checked again with SO_PEERCRED, since root and a
// loosened folder get past the file modes.
//
// Only one program serves it: binding fails while a live server answers on the socket, and
// a socket file that refuses connections (left by a program that died) is replaced.
//
// Thread safety: stateless; each call touches only the files and descriptors it is given.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "app/core/result.h"
#include "app/platform/fd.h"
#include "app/platform/relay_place.h"

namespace qv::platform {

struct RelayListener {
  UniqueFd fd;  // listening, non-blocking, close-on-exec
  std::filesystem::path path;
  std::uint64_t device = 0;  // of the socket file, to know it is still ours
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;  // an inode number may be given again to the next file
};

// A listening socket at `socket_path`: its folder created 0700 (an existing one of this user
// tightened to 0700; one of another user, or a link, refused), a stale socket file unlinked,
// the new one made 0600. Fails with a sentence when a live server answers there, the folder
// cannot be used, or the socket cannot be bound.
Result<RelayListener> open_relay_listener(const std::filesystem::path& socket_path, int backlog);

// Removes the socket file when it is still the one `listener` bound, so a later server's
// socket is never taken away.
void remove_relay_socket(const RelayListener& listener);

// True when the process at the other end of connected socket `fd` runs as this process's
// effective user.
bool peer_is_this_user(int fd);

}  // namespace qv::platform
