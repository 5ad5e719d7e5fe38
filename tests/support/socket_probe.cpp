/*
 * Checks from inside the process whether the connections a server accepted on a port have
 * TCP_NODELAY set. The sockets are found through Linux's /proc/self/fd, so the server must run in
 * the calling process.
 */
#include "tests/support/socket_probe.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace qv::test {

namespace {

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

}  // namespace

std::vector<bool> accepted_no_delay(std::uint16_t port) {
  std::vector<bool> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  // Descriptors are gathered first and looked at once the directory is closed, so its own
  // descriptor is not open during the checks.
  std::vector<int> fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    fds.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  for (int fd : fds) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    // The local port tells accepted sockets apart: a client socket in this process has the
    // server's port as its peer's, not its own.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 || port_of(own) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;  // the listener
    int flag = 0;
    socklen_t flag_len = sizeof flag;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &flag_len) != 0) continue;
    out.push_back(flag != 0);
  }
  return out;
}

bool accepted_without_delay(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto seen = accepted_no_delay(port);
    // No connection yet counts as not ready, so the loop keeps polling; even a zero limit gets one
    // look.
    bool all = !seen.empty();
    for (bool b : seen) all = all && b;
    if (all) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qv::test
