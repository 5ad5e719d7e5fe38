/*
 * Tells whether the other end of a connected IPv4 TCP socket belongs to a process group on this
 * machine. It finds the peer's socket inode in the kernel's TCP table, then looks through the open
 * descriptors of the group's processes for that inode. A lookup that finds nothing yields false.
 */
#include "app/platform/socket_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace qv::platform {
namespace {

// The socket inode of the row of /proc/net/tcp whose local end is `local` and remote end is
// `remote` ("0100007F:1F90": the address as the kernel's 32-bit word, the port in hex).
std::string socket_inode(const std::string& local, const std::string& remote) {
  std::ifstream in("/proc/net/tcp");
  std::string row;
  // Skips the table's heading line.
  std::getline(in, row);
  while (std::getline(in, row)) {
    std::istringstream fields(row);
    std::string slot, l, r, st, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> l >> r >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Inode 0 marks a connection no process holds any more, such as one in TIME_WAIT.
    if (l == local && r == remote && inode != "0") return inode;
  }
  return {};
}

// The address is printed without a byte swap, as the kernel does, while the port is swapped: 8080
// gives 1F90.
std::string table_name(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

pid_t group_of(const std::filesystem::path& process) {
  std::ifstream in(process / "stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The program name stands in parentheses and may itself contain spaces or ')', so fields are
  // counted from the last one: "42 (a) b) S 1 40" leaves "S 1 40" and gives group 40.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  long parent = 0, pgrp = -1;
  rest >> state >> parent >> pgrp;
  return static_cast<pid_t>(pgrp);
}

}  // namespace

bool tcp_peer_in_group(int fd, pid_t group) {
  // Also keeps out -1, which group_of returns for a process it cannot read.
  if (group <= 0) return false;
  sockaddr_in mine{}, theirs{};
  socklen_t n = sizeof mine, m = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 || mine.sin_family != AF_INET) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &m) != 0 || theirs.sin_family != AF_INET) return false;
  // The peer's row names its own end as local.
  const std::string inode = socket_inode(table_name(theirs), table_name(mine));
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (group_of(entry.path()) != group) continue;
    // A process that has exited or whose descriptors we may not list gives an empty iteration and
    // is passed over.
    std::error_code fd_ec;
    for (const auto& link : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code read_ec;
      if (std::filesystem::read_symlink(link.path(), read_ec).native() == wanted) return true;
    }
  }
  return false;
}

}  // namespace qv::platform
