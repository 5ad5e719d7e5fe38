/*
 * Lets one process hold an instance lock while later launches hand it their message and leave. The
 * winner of the flock may also lock a data folder, then binds a Unix socket and starts a Listener
 * thread that answers later launches and passes their messages to the handler. A loser connects,
 * sends its message, half-closes and waits for the reply, retrying while nobody listens. The lock
 * and not the socket file decides who is first, which is why its holder may remove a leftover
 * socket.
 */
#include "app/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/platform/fd.h"

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends depend on this text: the listener sends it once it has read the message, and
// hand_over() reports delivery only when the whole reply equals it.
constexpr std::string_view kExitReply = "exit\n";
constexpr auto kPeerTimeout = std::chrono::seconds(2);
// How long a later launch keeps trying while the first one is still starting up.
constexpr auto kClaimDeadline = std::chrono::seconds(3);

std::string errno_text(int err) { return std::strerror(err); }

// A folder only this user can enter: owned by us, no access for group or others.
bool private_dir(const std::filesystem::path& dir) {
  // lstat does not follow links, so a symlink to a folder fails the S_ISDIR test. Mode 0700
  // passes; 0750 fails because 0750 & 077 leaves 050.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates `dir` with mode 0700 when it is missing; parents get the default permissions. An
// existing folder is accepted as it is unless `must_be_private` is set.
Result<std::filesystem::path> ensure_dir(const std::filesystem::path& dir, bool must_be_private) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST counts as success, because another launch can create the folder between the check
    // above and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("Could not create the folder {} for the instance socket: {}.", dir.string(),
                              errno_text(errno)));
  }
  if (must_be_private && !private_dir(dir)) {
    struct stat st {};
    // Ours but too open (an older run, a umask): tighten it; anything else is refused.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      ::chmod(dir.c_str(), 0700);
    // The result of chmod is not looked at; this second test decides, and it also catches folders
    // that were not ours to tighten.
    if (!private_dir(dir))
      return fail(fmt::format("The folder {} for the instance socket is not private to this user.", dir.string()));
  }
  return dir;
}

// False when the path leaves no room for the closing zero byte, which the memset supplies. Linux
// gives sun_path 108 bytes, so 107 is the longest path that fits.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// The kernel records these credentials itself, so they do not depend on anything the peer sends.
// Both the listener and a later launch use this check.
bool same_user_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Waits until `fd` is readable or `deadline` passes.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Computed again on each turn, so a signal that interrupts poll does not restart the full
    // wait. The cast truncates: less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // A hangup or socket error also makes poll return a positive count; the read that follows then
    // reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads until end of stream, `limit` bytes or the deadline, whichever comes first.
std::string read_until_eof(int fd, std::size_t limit, Clock::time_point deadline) {
  // The caller gets whatever arrived, and cannot tell from the result whether the stream ended,
  // failed or ran out of time.
  std::string out;
  char buf[4096];
  while (out.size() < limit && wait_readable(fd, deadline)) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; a plain write would raise
    // SIGPIPE, which by default ends the process. A short send is continued with the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Keeps the locks, the socket and the serving thread together for the life of the instance. The
// handler runs on that thread, one connection at a time.
class Listener final : public InstanceGuard {
 public:
  Listener(std::filesystem::path socket, UniqueFd lock, UniqueFd data_lock, UniqueFd listen_fd, UniqueFd wake_read,
           UniqueFd wake_write, SecondLaunchHandler handler)
      : socket_(std::move(socket)),
        lock_(std::move(lock)),
        data_lock_(std::move(data_lock)),
        listen_(std::move(listen_fd)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        handler_(std::move(handler)) {
    // Started in the constructor body, when the members that serve() reads are already
    // initialized.
    thread_ = std::thread([this] { serve(); });
  }

  // The byte in the pipe ends the endless poll in serve(). The join then waits for a handler that
  // is still running, so the guard must not be destroyed from inside the handler: the thread would
  // be joining itself.
  ~Listener() override {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &b, 1);
    if (thread_.joinable()) thread_.join();
    // Unlink while the lock is still held, so no later launch binds a socket we then remove.
    ::unlink(socket_.c_str());
    listen_.reset();
    lock_.reset();
    data_lock_.reset();
  }

  const std::filesystem::path& socket_path() const override { return socket_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the listening socket, so shutdown wins over connections that are still
      // waiting.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        // The accepted socket does not inherit the listener's non-blocking mode on Linux. If
        // accept fails, `peer` is empty and the loop returns to poll.
        UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer) handle(peer.get());
      }
    }
  }

  void handle(int peer) {
    if (!same_user_peer(peer)) {
      log_line("ui  instance: refused a connection from another user");
      return;
    }
    // The sender's half-close ends this read. A peer that stays silent holds up other connections
    // for at most the two seconds of kPeerTimeout.
    std::string message = read_until_eof(peer, kInstanceMessageLimit, Clock::now() + kPeerTimeout);
    // Answered before the handler runs, so the later launch can exit without waiting for the
    // handler's work.
    write_all(peer, kExitReply);
    ::shutdown(peer, SHUT_RDWR);
    if (!handler_) return;
    // An exception that escaped the thread function would call std::terminate, so a failing
    // handler is logged and the listener goes on.
    try {
      handler_(std::move(message));
    } catch (const std::exception& e) {
      log_line("ui  instance: second-launch handler failed: {}", e.what());
    } catch (...) {
      log_line("ui  instance: second-launch handler failed");
    }
  }

  std::filesystem::path socket_;
  UniqueFd lock_;
  UniqueFd data_lock_;
  UniqueFd listen_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  SecondLaunchHandler handler_;
  std::thread thread_;
};

// Only no_listener makes the claim loop try again; the other two outcomes end it.
enum class Handover { delivered, no_listener, failed };

struct HandoverResult {
  Handover outcome;
  std::string error;
};

// The later launch's side of the exchange. The path must already be known to fit, since the result
// of fill_address is not checked here.
HandoverResult hand_over(const std::filesystem::path& socket, std::string_view message) {
  sockaddr_un addr{};
  fill_address(socket, addr);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Handover::failed, fmt::format("Could not open a socket: {}.", errno_text(errno))};
  // Also bounds the connect itself, which waits while the listener's backlog is full.
  timeval tv{static_cast<time_t>(kPeerTimeout.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // ENOENT means the socket file is not there yet or is already removed; ECONNREFUSED means the
    // file exists but nobody listens, as between bind and listen or after a crash.
    if (errno == ENOENT || errno == ECONNREFUSED) return {Handover::no_listener, {}};
    if (errno == EAGAIN || errno == ETIMEDOUT) return {Handover::failed, "Quonvelli is already running but did not answer."};
    return {Handover::failed,
            fmt::format("Could not reach the running Quonvelli at {}: {}.", socket.string(), errno_text(errno))};
  }
  // Checked before anything is sent, so the message does not reach another user's process.
  if (!same_user_peer(fd.get()))
    return {Handover::failed,
            fmt::format("The instance socket {} belongs to another user's program.", socket.string())};
  if (message.size() > kInstanceMessageLimit) message = message.substr(0, kInstanceMessageLimit);
  // The half-close is what tells the listener the message is complete; without it the listener
  // would read on until its own timeout.
  if (!write_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0)
    return {Handover::failed, "The running Quonvelli did not take this launch's request."};
  // The limit is larger than the five-byte reply, so extra bytes are read too and make the
  // comparison fail.
  std::string reply = read_until_eof(fd.get(), 64, Clock::now() + kPeerTimeout);
  if (reply != kExitReply) return {Handover::failed, "The running Quonvelli did not take this launch's request."};
  return {Handover::delivered, {}};
}

// Takes both locks by value and passes them on to the Listener, which holds them until its
// destructor has removed the socket. Called only with the instance lock held.
Result<std::unique_ptr<InstanceGuard>> listen_on(const std::filesystem::path& socket, UniqueFd lock,
                                                 UniqueFd data_lock, SecondLaunchHandler handler) {
  // We hold the lock, so whatever is at the path is left over from an instance that died.
  ::unlink(socket.c_str());
  sockaddr_un addr{};
  fill_address(socket, addr);
  // Non-blocking, so a connection that vanishes between poll and accept never stalls the listener.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto failed = [&](int err) {
    return fail(fmt::format("Could not listen on the instance socket {}: {}.", socket.string(), errno_text(err)));
  };
  if (!fd) return failed(errno);
  // The socket is created with no access for others even before the chmod below.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, so that the calls after bind cannot change the error that is reported.
  int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) return failed(bind_err);
  ::chmod(socket.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return failed(errno);
  int wake[2];
  // The read end goes into the listener's poll set, and the destructor writes to the other end to
  // stop the thread.
  if (::pipe2(wake, O_CLOEXEC) != 0) return failed(errno);
  std::unique_ptr<InstanceGuard> guard = std::make_unique<Listener>(
      socket, std::move(lock), std::move(data_lock), std::move(fd), UniqueFd(wake[0]), UniqueFd(wake[1]),
      std::move(handler));
  return guard;
}

// The lock on the data folder, held for the instance's life; an invalid descriptor when no
// folder is claimed.
Result<UniqueFd> claim_data_dir(const std::filesystem::path& data_dir, const std::string& name) {
  // An empty folder name is a success without a lock, not an error.
  if (data_dir.empty()) return UniqueFd();
  auto dir = ensure_dir(data_dir, false);
  if (!dir) return std::move(dir).error();
  auto path = data_dir / fmt::format("{}.lock", name);
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(fmt::format("Could not open the data folder lock {}: {}.", path.string(), errno_text(errno)));
  // This second lock catches instances that use different socket folders but the same data folder.
  // Such a launch is refused; its message is not handed over.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno == EWOULDBLOCK)
    return fail(fmt::format("Another Quonvelli is already running on the data folder {}.", data_dir.string()));
  return fail(fmt::format("Could not lock the data folder lock {}: {}.", path.string(), errno_text(errno)));
}

}  // namespace

// Tries the caller's folder first, then XDG_RUNTIME_DIR if it is absolute and private, then a
// "run" folder of our own. Only the last one is created or tightened to be private; an unsuitable
// runtime folder is passed over without an error.
Result<std::filesystem::path> instance_socket_dir(const SingleInstanceOptions& options) {
  if (!options.dir.empty()) return ensure_dir(options.dir, false);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::filesystem::path dir(runtime);
    if (private_dir(dir)) return dir;
  }
  return ensure_dir(local_app_dir() / "run", true);
}

// Returns a claim with a guard when this process is the first instance, and an empty claim when a
// running one took the message.
Result<InstanceClaim> claim_single_instance(std::string_view message, SecondLaunchHandler on_second_launch,
                                            const SingleInstanceOptions& options) {
  auto dir = instance_socket_dir(options);
  if (!dir) return std::move(dir).error();
  unsigned uid = ::geteuid();
  auto socket = *dir / fmt::format("{}-{}.sock", options.name, uid);
  // The lock file stays on disk. Removing it would let two launches lock different files under the
  // same name and both believe they are first.
  auto lock_path = *dir / fmt::format("{}-{}.lock", options.name, uid);
  // Tests the length once, before any lock is taken; hand_over and listen_on rely on it.
  sockaddr_un probe{};
  if (!fill_address(socket, probe))
    return fail(fmt::format("The instance socket path {} is too long.", socket.string()));

  auto deadline = Clock::now() + kClaimDeadline;
  for (;;) {
    // O_CLOEXEC matters for the lock itself: an flock lasts as long as any copy of the descriptor,
    // so a started program that inherited it would keep the lock after we exit.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
      return fail(fmt::format("Could not open the instance lock {}: {}.", lock_path.string(), errno_text(errno)));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto data_lock = claim_data_dir(options.data_dir, options.name);
      if (!data_lock) return std::move(data_lock).error();
      // Moving the handler inside the loop is fine because each path from here returns.
      auto guard = listen_on(socket, std::move(lock), std::move(*data_lock), std::move(on_second_launch));
      if (!guard) return std::move(guard).error();
      return InstanceClaim{std::move(*guard)};
    }
    if (errno != EWOULDBLOCK)
      return fail(fmt::format("Could not lock the instance lock {}: {}.", lock_path.string(), errno_text(errno)));
    lock.reset();
    auto sent = hand_over(socket, message);
    if (sent.outcome == Handover::delivered) return InstanceClaim{};
    if (sent.outcome == Handover::failed) return fail(std::move(sent.error));
    // The first instance holds the lock but is not listening yet (starting) or any more
    // (exiting): try again shortly.
    if (Clock::now() >= deadline) return fail("Quonvelli is already running but did not answer.");
    // With 20 ms pauses and a three-second deadline, this makes at most about 150 attempts when
    // the connects fail at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qv::platform
