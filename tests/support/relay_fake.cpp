/*
 * Runs three relays on one Unix socket path, all bound by the same helper. The plain one polls its
 * listener and a wake pipe on an accept thread and gives each connection of its own user a thread
 * that records the request, asks the handler, waits and answers. Those threads share the request
 * list and the stop flag under one mutex and condition variable. The busy one fills its own queue,
 * then hands the listener to a plain one on release. The foreign one forks a child that reports
 * back over a pipe.
 */
#include "tests/support/relay_fake.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qv::test {
namespace {

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // One byte stays free for the terminating zero, which the zeroed struct supplies: with Linux's
  // 108-byte sun_path the longest path is 107 characters.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("relay socket path too long: " + text);
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// A bound, not yet listening socket at the relay path of `runtime_dir` (folder made 0700).
int bind_relay(const std::filesystem::path& runtime_dir, std::filesystem::path& path) {
  path = relay_socket_in(runtime_dir);
  // Bind creates the socket file itself, so its folder must exist first and a file left at that
  // path must go, or bind fails with EADDRINUSE.
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("relay fake bind failed: ") + std::strerror(errno));
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client that has already closed into an EPIPE error; without it SIGPIPE
    // could end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A send may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::filesystem::path relay_socket_in(const std::filesystem::path& runtime_dir) {
  return runtime_dir / ("quonvelli-" + std::to_string(::geteuid())) / "relay.sock";
}

RelayFake::RelayFake(std::filesystem::path runtime_dir, Handler handler) : handler_(std::move(handler)) {
  listener_ = bind_relay(runtime_dir, path_);
  if (::listen(listener_, 64) != 0) throw std::runtime_error("relay fake listen failed");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay fake pipe failed");
  // Started last, because the loop uses the listener and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// path_ stays empty here, which is how the destructor knows to leave the socket file in place,
// though it does close the descriptor.
RelayFake::RelayFake(int listening_fd, Handler handler) : handler_(std::move(handler)), listener_(listening_fd) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay fake pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

RelayFake::~RelayFake() {
  {
    // Set under the mutex so that a connection thread between testing the flag and going to sleep
    // can't miss the notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // The acceptor is the one thread that adds to connections_, so once it has ended the list can be
  // walked without the lock. Holding the lock here would deadlock with connection threads that
  // need it to finish.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void RelayFake::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // Checked before the listener, so a stop wins over clients still waiting in the queue.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      {
        std::lock_guard lock(mutex_);
        ++refused_;
      }
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void RelayFake::serve(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.find('\n') != std::string::npos) break;
  }
  // A client that closed without writing leaves no request and never reaches the handler; text cut
  // off before a line feed still counts as one.
  if (bytes.empty()) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so wait_for_requests can return while the answer is still
    // delayed or held.
    requests_.push_back({bytes, std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
  // Called without the mutex, so a handler may itself call requests().
  RelayAnswer answer = handler_ ? handler_(bytes) : RelayAnswer{};
  {
    std::unique_lock lock(mutex_);
    // The predicate looks only at the stop flag, so notifies for other requests don't shorten a
    // delay. Stopping does cut it short, and the reply is then still sent.
    if (answer.hold) changed_.wait(lock, [this] { return stopping_; });
    else changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
  if (answer.reply && !answer.hold) send_all(fd, *answer.reply);
  ::close(fd);
}

std::vector<RelayRequest> RelayFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RelayFake::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t RelayFake::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

BusyRelay::BusyRelay(std::filesystem::path runtime_dir) : runtime_dir_(std::move(runtime_dir)) {
  listener_ = bind_relay(runtime_dir_, path_);
  // A queue of one: the fillers below take it, so every further connect finds it full.
  if (::listen(listener_, 0) != 0) throw std::runtime_error("busy relay listen failed");
  const sockaddr_un address = address_of(path_);
  // With a backlog of 0 Linux queues one connection: the first filler connects, the second gets
  // EAGAIN and the constructor is done. Non-blocking sockets are needed, as a blocking connect
  // would wait for room instead.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      if (error == EAGAIN) return;
      throw std::runtime_error(std::string("busy relay filler failed: ") + std::strerror(error));
    }
    fillers_.push_back(fd);
  }
  throw std::runtime_error("busy relay queue never filled");
}

BusyRelay::~BusyRelay() {
  for (int fd : fillers_) ::close(fd);
  serving_.reset();
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

void BusyRelay::release(RelayFake::Handler handler) {
  // Closed before serving starts: the queued filler is then accepted, reads end of stream and is
  // dropped unrecorded, so requests() shows real clients only.
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
  // Ownership of the listener moves to the RelayFake; the -1 left behind keeps the destructor from
  // closing it twice.
  serving_.emplace(std::exchange(listener_, -1), std::move(handler));
}

std::vector<RelayRequest> BusyRelay::requests() const {
  return serving_ ? serving_->requests() : std::vector<RelayRequest>{};
}

bool BusyRelay::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return serving_ && serving_->wait_for_requests(count, limit);
}

ForeignRelay::ForeignRelay(std::filesystem::path runtime_dir) {
  std::filesystem::path path;
  const int fd = bind_relay(runtime_dir, path);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("foreign relay pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: this is the child of a threaded process.
    constexpr uid_t kNobody = 65534;
    ::close(report[0]);
    // The user id goes last, since without root the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    // The listener's credentials, which its clients see, are taken here.
    if (::listen(fd, 4) != 0) ::_exit(4);
    (void)!::write(report[1], "R", 1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) ::_exit(5);
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) ::_exit(6);
    long total = 0;
    char buffer[4096];
    for (;;) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 60000) <= 0) break;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      total += n;
    }
    char text[32];
    int len = 0;
    char digits[32];
    int count = 0;
    // Digits come out lowest first and are copied back reversed: 305 is stored as 5, 0, 3 and sent
    // as "305". The do-while makes a total of 0 send "0".
    do {
      digits[count++] = static_cast<char>('0' + total % 10);
      total /= 10;
    } while (total > 0);
    while (count > 0) text[len++] = digits[--count];
    text[len++] = '\n';
    (void)!::write(report[1], text, static_cast<std::size_t>(len));
    ::_exit(0);
  }
  ::close(fd);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    throw std::runtime_error("foreign relay fork failed");
  }
  child_ = child;
  report_ = report[0];
  char ready = 0;
  // With the parent's write end closed, a child that exits early gives end of file here instead of
  // a read that blocks forever.
  if (::read(report_, &ready, 1) != 1 || ready != 'R') {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
}

ForeignRelay::~ForeignRelay() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  if (report_ >= 0) ::close(report_);
}

std::optional<long> ForeignRelay::bytes_received(std::chrono::milliseconds limit) {
  std::string text;
  // One deadline covers all the reads, so a count arriving in pieces can't stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{report_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[64];
    const ssize_t n = ::read(report_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Parsing stops at the line feed. The pipe is drained by now, so a second call returns nothing.
  return std::stol(text);
}

}  // namespace qv::test
