/*
 * Tests claim_single_instance, which makes one launch the first instance and has later ones hand
 * it their message, and instance_socket_dir, which picks the folder for the socket. Most tests
 * give each launch options pointing into a TempDir, so several claims in one process act as
 * separate launches. An Inbox supplies the first instance's handler and lets the test thread wait
 * for what the listener thread delivers. A claim holds its place only while it is alive, so the
 * scopes and the order of declarations decide who is first. The two tests with a peer of another
 * user fork a child and need root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/platform/single_instance.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Collects the messages the first instance receives, on its listener thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;

  // The handler keeps a pointer to this Inbox, so the Inbox must outlive the claim given the
  // handler. The tests declare it first, and locals are destroyed in reverse order.
  SecondLaunchHandler handler() {
    return [this](std::string m) {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // Counts messages that came before the call too, since the predicate is checked before sleeping.
  // Gives false if fewer than `n` have come after 3 seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(3), [&] { return messages.size() >= n; });
  }
};

SingleInstanceOptions options_in(const TempDir& dir) {
  SingleInstanceOptions o;
  // The subfolder is not made here, so a claim has to create it.
  o.dir = dir.path() / "run";
  return o;
}

// Binds a socket at `path` and closes it without unlinking: what a crash leaves behind.
void leave_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // bind creates the socket file and close leaves it there. A failed ASSERT returns from this
  // helper alone, which is why it must return void.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(SingleInstance, SecondLaunchHandsItsMessageToTheFirst) {
  TempDir dir;
  Inbox inbox;
  auto first = claim_single_instance("first", inbox.handler(), options_in(dir));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->first());
  EXPECT_EQ(first->guard->socket_path(), dir.path() / "run" / fmt::format("quonvelli-{}.sock", ::geteuid()));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An ordinary message, an empty one that must still arrive, and one of 71,680 bytes that goes
  // over the limit.
  for (std::string msg : {std::string("open --tray"), std::string(), std::string(70 * 1024, 'x')}) {
    auto second = claim_single_instance(msg, nullptr, options_in(dir));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(second->first());
  }
  ASSERT_TRUE(inbox.wait_for(3));
  // Index 0 also shows that the first launch's own message, "first", does not go to its own
  // handler.
  EXPECT_EQ(inbox.messages[0], "open --tray");
  EXPECT_EQ(inbox.messages[1], "");
  EXPECT_EQ(inbox.messages[2], std::string(kInstanceMessageLimit, 'x'));  // cut at the limit
}

TEST(SingleInstance, ReleasedOrStaleSocketIsTakenOver) {
  TempDir dir;
  auto opts = options_in(dir);
  std::filesystem::path socket;
  {
    auto first = claim_single_instance("", nullptr, opts);
    ASSERT_TRUE(first && first->first());
    // Copied out because the guard is gone after this scope, and its release must remove the file.
    socket = first->guard->socket_path();
  }
  EXPECT_FALSE(std::filesystem::exists(socket));

  leave_stale_socket(socket);
  Inbox inbox;
  auto again = claim_single_instance("", inbox.handler(), opts);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->first());
  auto second = claim_single_instance("hello", nullptr, opts);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->first());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0], "hello");
}

TEST(SingleInstance, SimultaneousLaunchesElectOneFirst) {
  TempDir dir;
  auto opts = options_in(dir);
  Inbox inbox;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<InstanceClaim> claims;
  std::vector<std::string> errors;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto c = claim_single_instance(std::to_string(i), inbox.handler(), opts);
      // Taken only after the claim returns, so the launches can overlap. The winner is moved into
      // `claims` to stay alive: if it ended with its thread, a later launch could become first as
      // well.
      std::lock_guard lock(mu);
      if (c)
        claims.push_back(std::move(*c));
      else
        errors.push_back(c.error().message);
    });
  for (auto& t : threads) t.join();
  // The streamed message is evaluated only on failure, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  int firsts = 0;
  for (auto& c : claims) firsts += c.first();
  EXPECT_EQ(firsts, 1);
  // Eight launches less the one first leave seven messages.
  EXPECT_TRUE(inbox.wait_for(7));
}

TEST(SingleInstance, FallsBackToAPrivateFolderInTheLocalFolder) {
  test::TempAppDirs dirs;
  TempDir open_runtime;
  ::chmod(open_runtime.path().c_str(), 0755);  // not private: must not be used
  // No value, an existing folder with mode 0755, and a relative path: each must lead to the local
  // folder.
  for (std::optional<std::string> runtime : {std::optional<std::string>(), std::optional(open_runtime.path().string()),
                                             std::optional<std::string>("relative/dir")}) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    auto dir = instance_socket_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, dirs.local() / "run");
  }
  struct stat st {};
  ASSERT_EQ(::stat((dirs.local() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  // A folder with mode 0700 is used as it is, with no "run" added.
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_EQ(*instance_socket_dir(), runtime.path());
}

TEST(SingleInstance, RefusesTooLongAPath) {
  TempDir dir;
  SingleInstanceOptions opts;
  // Linux allows 108 bytes for a socket path, so 120 characters go over it wherever the temporary
  // folder is, yet stay within the 255 allowed for one file name.
  opts.dir = dir.path() / std::string(120, 'd');
  auto c = claim_single_instance("", nullptr, opts);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            fmt::format("The instance socket path {} is too long.",
                        (opts.dir / fmt::format("quonvelli-{}.sock", ::geteuid())).string()));
}

// The peer checks need a second uid: only root can switch to one.
constexpr uid_t kNobody = 65534;

TEST(SingleInstance, ListenerDropsAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  Inbox inbox;
  auto first = claim_single_instance("", inbox.handler(), options_in(dir));
  ASSERT_TRUE(first && first->first());
  // The modes below let the other user reach the socket, so the connection is turned away by the
  // peer check and not by file permissions.
  auto socket = first->guard->socket_path();
  ::chmod((dir.path() / "run").c_str(), 0711);
  ::chmod(dir.path().c_str(), 0711);
  ::chmod(socket.c_str(), 0666);

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls after fork.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies no terminator; the zeroed `addr` supplies it.
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and kill the child before it could
    // report its exit code.
    [[maybe_unused]] auto w = ::send(fd, "intruder", 8, MSG_NOSIGNAL);  // it may be closed already
    ::shutdown(fd, SHUT_WR);
    char buf[16];
    ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 12);  // closed (or reset) without the exit reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  // 10 means the user switch failed, 11 the connection, 12 that a reply came back.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The first instance still serves its own user.
  ASSERT_TRUE(claim_single_instance("mine", nullptr, options_in(dir)));
  ASSERT_TRUE(inbox.wait_for(1));
  // Comparing the whole list shows that "intruder" was not delivered.
  EXPECT_EQ(inbox.messages, std::vector<std::string>{"mine"});
}

TEST(SingleInstance, LaunchRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir dir;
  auto run = dir.path() / "run";
  std::filesystem::create_directories(run);
  ::chmod(dir.path().c_str(), 0711);
  ::chmod(run.c_str(), 0777);
  // Built before the fork, while geteuid() still gives the launching user's id; the child's
  // changes.
  auto socket = run / fmt::format("quonvelli-{}.sock", ::geteuid());
  auto lock_path = run / fmt::format("quonvelli-{}.lock", ::geteuid());

  // The lock is held, as by a running first instance, so the launch connects.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  // flock belongs to the open file, so it blocks a claim that opens the lock file anew, even in
  // this process.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: after setuid the child could no longer change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(11);
    // Sent only once the socket listens, so the launch cannot connect too early.
    [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      [[maybe_unused]] auto x = ::write(c, "exit\n", 5);
      ::close(c);
    }
  }
  ::close(ready[1]);
  char b;
  // With the parent's write end closed, a child that exits early makes this read return 0 instead
  // of blocking for ever.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  // Checked only after the child is killed and reaped, since a failing ASSERT would return and
  // leave it looping.
  auto c = claim_single_instance("secret request", nullptr, options_in(dir));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(lock);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            fmt::format("The instance socket {} belongs to another user's program.", socket.string()));
}

TEST(SingleInstance, TheDataFolderIsClaimedWhateverTheSocketFolder) {
  TempDir dir;
  SingleInstanceOptions here, there;
  here.dir = dir.path() / "run-a";
  there.dir = dir.path() / "run-b";
  here.data_dir = there.data_dir = dir.path() / "data";
  {
    auto first = claim_single_instance("", nullptr, here);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->first());
    auto other = claim_single_instance("", nullptr, there);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, fmt::format("Another Quonvelli is already running on the data folder {}.",
                                                 (dir.path() / "data").string()));
    // The refused launch left the first one's socket folder alone and holds nothing.
    auto handed = claim_single_instance("still here", nullptr, here);
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_FALSE(handed->first());
    // Same socket folder as the refused launch but other data: being first here shows that the
    // refusal kept no hold on "run-b".
    SingleInstanceOptions elsewhere = there;
    elsewhere.data_dir = dir.path() / "other-data";
    auto separate = claim_single_instance("", nullptr, elsewhere);
    ASSERT_TRUE(separate) << separate.error().message;
    EXPECT_TRUE(separate->first());
  }
  // Both `first`, which held the data folder, and `separate`, which held "run-b", are released by
  // now.
  auto after = claim_single_instance("", nullptr, there);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->first());
}

}  // namespace
}  // namespace qv::platform
