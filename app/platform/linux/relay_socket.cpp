/*
 * Sets up the listening end of a Unix socket that belongs to one user, and cleans it up later.
 * Opening makes the folder private first, then clears a leftover socket file if nothing answers on
 * it, then binds and listens. The listener carries the identity of its socket file, so that
 * removal deletes only that file and not one another process has since put at the same path.
 */
#include "app/platform/relay_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>


namespace qv::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The zeroed address must keep a final zero byte, so a path that exactly fills sun_path is
  // refused too.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

Result<void> private_folder(const std::filesystem::path& dir) {
  std::error_code ignored;
  // An error here can be ignored because the mkdir below then fails and reports it.
  std::filesystem::create_directories(dir.parent_path(), ignored);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("Could not create the folder {} for the relay socket: {}.", dir.string(), errno_text(errno)));
  struct stat st {};
  // mkdir accepts an existing name, so what stands there is checked; lstat does not follow links,
  // so a link to a folder is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("The folder {} for the relay socket is not this user's own.", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("The folder {} for the relay socket could not be made private.", dir.string()));
  return ok();
}

// True when something accepts connections on `address` now; a refusal means a stale file.
bool live_server_at(const sockaddr_un& address) {
  // The probe is non-blocking, so a server with a full queue answers EAGAIN at once instead of
  // holding up the start.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  for (;;) {
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno == EINTR) continue;
    // A full queue is a live server too.
    return errno == EAGAIN;
  }
}

std::int64_t changed_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace

Result<RelayListener> open_relay_listener(const std::filesystem::path& socket_path, int backlog) {
  sockaddr_un address{};
  if (!fill_address(socket_path, address))
    return fail(fmt::format("The relay socket path {} is too long.", socket_path.string()));
  if (auto r = private_folder(socket_path.parent_path()); !r) return std::move(r).error();

  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(fmt::format("{} is in the way of the relay socket.", socket_path.string()));
    if (live_server_at(address)) return fail("Another Quonvelli serves the relay socket.");
    // bind fails with EADDRINUSE while the name exists, even when no process serves it. ENOENT is
    // fine: the file is already gone.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("The stale relay socket could not be removed: {}.", errno_text(errno)));
  }

  RelayListener out;
  out.path = socket_path;
  out.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!out.fd) return fail(fmt::format("The relay socket could not be made: {}.", errno_text(errno)));
  // The folder is 0700 already, so nobody else reaches the file before it is narrowed.
  if (::bind(out.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(fmt::format("The relay socket could not be bound: {}.", errno_text(errno)));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(out.fd.get(), backlog) != 0) {
    // unlink may change errno, so the reason is kept first.
    const int err = errno;
    ::unlink(socket_path.c_str());
    return fail(fmt::format("The relay socket could not listen: {}.", errno_text(err)));
  }
  // Read after the chmod, which moves the change time; an earlier reading would never match in
  // remove_relay_socket.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.changed_ns = changed_ns(st);
  }
  return out;
}

void remove_relay_socket(const RelayListener& listener) {
  struct stat st {};
  if (listener.path.empty() || ::lstat(listener.path.c_str(), &st) != 0) return;
  // An inode number can be reused once a file is deleted, so the change time has to match as well.
  if (static_cast<std::uint64_t>(st.st_dev) != listener.device || static_cast<std::uint64_t>(st.st_ino) != listener.inode ||
      changed_ns(st) != listener.changed_ns)
    return;
  ::unlink(listener.path.c_str());
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel recorded these credentials when the connection was made; the peer does not send
  // them itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

}  // namespace qv::platform
