// The relay socket's file, folder and peers: private modes, one live server, stale files
// replaced, another user's program told apart.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "app/platform/relay_socket.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

int connect_to(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one waiting connection of `listener` (non-blocking) within a few seconds.
UniqueFd accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// A socket file nobody listens on any more, as a program that died leaves it.
void leave_stale_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

TEST(RelaySocket, PathFollowsTheRuntimeFolder) {
  test::TempDir local;
  test::ScopedEnv local_env("LOCALAPPDATA", local.path().string());
  const std::string user = "quonvelli-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"an absolute runtime folder", "/run/user/77", fs::path("/run/user/77") / user / "relay.sock"},
      {"a relative one is not trusted", "relative/run", local.path() / "Quonvelli" / "run" / user / "relay.sock"},
      {"none", std::nullopt, local.path() / "Quonvelli" / "run" / user / "relay.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(relay_socket_path(), c.expected);
  }
}

TEST(RelaySocket, TheFolderAndTheSocketAreThisUsersAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> before;
  };
  const std::vector<Case> cases = {
      {"a new folder", [](const fs::path&) {}},
      {"a folder left open by an older run", [](const fs::path& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir runtime;
    const fs::path socket = runtime.path() / "quonvelli-0" / "relay.sock";
    c.before(socket.parent_path());
    auto listener = open_relay_listener(socket, 8);
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_EQ(mode_of(socket.parent_path()), 0700u);
    EXPECT_EQ(mode_of(socket), 0600u);
    const int client = connect_to(socket);
    EXPECT_GE(client, 0);
    if (client >= 0) ::close(client);
  }
}

TEST(RelaySocket, AStaleSocketIsReplacedAndALiveOneKept) {
  test::TempDir runtime;
  const fs::path socket = runtime.path() / "quonvelli-0" / "relay.sock";
  leave_stale_socket(socket);
  ASSERT_EQ(connect_to(socket), -1);

  auto first = open_relay_listener(socket, 8);
  ASSERT_TRUE(first) << first.error().message;
  const ino_t served = inode_of(socket);

  auto second = open_relay_listener(socket, 8);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another Quonvelli serves the relay socket.");
  // The first server's socket is still the file, and still answers.
  EXPECT_EQ(inode_of(socket), served);
  const int client = connect_to(socket);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(accept_one(first->fd.get()));
  ::close(client);
}

TEST(RelaySocket, SomethingElseInThePlaceOfTheSocketIsLeftAlone) {
  test::TempDir runtime;
  const fs::path socket = runtime.path() / "quonvelli-0" / "relay.sock";
  fs::create_directories(socket.parent_path());
  std::ofstream(socket) << "notes";
  auto listener = open_relay_listener(socket, 8);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(fs::is_regular_file(socket));
}

TEST(RelaySocket, RemovalSparesASocketThatReplacedOurs) {
  test::TempDir runtime;
  const fs::path socket = runtime.path() / "quonvelli-0" / "relay.sock";
  auto ours = open_relay_listener(socket, 8);
  ASSERT_TRUE(ours);
  ours->fd.reset();
  // The file system may hand the same inode number to the next file; the change time, which
  // moves with the clock's coarse tick, tells the two apart once a tick has passed.
  const fs::path probe = runtime.path() / "tick";
  for (;;) {
    std::ofstream(probe) << "x";
    struct stat st {};
    ::lstat(probe.c_str(), &st);
    if (static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec != ours->changed_ns) break;
  }
  // Another server found our socket stale and took the place.
  auto theirs = open_relay_listener(socket, 8);
  ASSERT_TRUE(theirs) << theirs.error().message;
  remove_relay_socket(*ours);
  EXPECT_TRUE(fs::exists(socket));
  remove_relay_socket(*theirs);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(RelaySocket, APeerOfAnotherUserIsToldApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  test::TempDir runtime;
  const fs::path socket = runtime.path() / "quonvelli-0" / "relay.sock";
  auto listener = open_relay_listener(socket, 8);
  ASSERT_TRUE(listener);
  // Opened up so that the other user gets as far as the check on the connection itself.
  ::chmod(runtime.path().c_str(), 0755);
  ::chmod(socket.parent_path().c_str(), 0755);
  ::chmod(socket.c_str(), 0666);

  const int own = connect_to(socket);
  ASSERT_GE(own, 0);
  auto own_side = accept_one(listener->fd.get());
  ASSERT_TRUE(own_side);
  EXPECT_TRUE(peer_is_this_user(own_side.get()));
  ::close(own);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connect_to(socket);
    if (fd < 0) ::_exit(4);
    char byte;
    (void)!::read(fd, &byte, 1);  // held open until the test closes its side
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto foreign_side = accept_one(listener->fd.get());
  ASSERT_TRUE(foreign_side);
  EXPECT_FALSE(peer_is_this_user(foreign_side.get()));
  foreign_side.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::platform
