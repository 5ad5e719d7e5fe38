#pragma once
// A stand-in for the desktop program's hook relay listener: it serves the relay socket
// `{runtime}/quonvelli-{uid}/relay.sock` that the hook program finds through
// $XDG_RUNTIME_DIR, checks each client's uid with SO_PEERCRED as the real listener does
// (another user's connection is closed unread), reads one request line per connection and
// answers as the test scripts it. Also two hostile relays: one whose connection queue stays
// full, and one served by another user.
//
// Thread safety: one thread accepts, each connection has a thread of its own; the handler
// runs on the connection's thread. `requests` and the waits may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// The socket a relay in `runtime_dir` serves for this process's user.
std::filesystem::path relay_socket_in(const std::filesystem::path& runtime_dir);

struct RelayRequest {
  std::string bytes;  // everything the client wrote up to and including its first line feed
  std::chrono::steady_clock::time_point arrived;  // when the line feed (or the end) came in
};

// What the relay does with one request.
struct RelayAnswer {
  std::optional<std::string> reply;  // written as given (add the line feed yourself)
  std::chrono::milliseconds delay{0};  // before the reply (or the close)
  bool hold = false;                   // keep the connection open, unanswered, until the end
};

class RelayFake {
 public:
  using Handler = std::function<RelayAnswer(const std::string& request)>;
  // Listens at once; a null handler answers nothing and closes.
  explicit RelayFake(std::filesystem::path runtime_dir, Handler handler = {});
  // Takes over a socket that listens already (its file is the caller's to remove).
  RelayFake(int listening_fd, Handler handler);
  ~RelayFake();
  RelayFake(const RelayFake&) = delete;
  RelayFake& operator=(const RelayFake&) = delete;

  std::vector<RelayRequest> requests() const;
  // True once at least `count` requests came in within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // Connections closed unread because their client was of another user.
  std::size_t refused() const;

 private:
  void accept_loop();
  void serve(int fd);

  std::filesystem::path path_;
  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RelayRequest> requests_;
  std::size_t refused_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// A relay that listens but never takes a connection, its queue filled so that a new
// connect fails with EAGAIN. `release` closes the fillers and serves like a RelayFake.
class BusyRelay {
 public:
  explicit BusyRelay(std::filesystem::path runtime_dir);
  ~BusyRelay();
  BusyRelay(const BusyRelay&) = delete;
  BusyRelay& operator=(const BusyRelay&) = delete;
  // Starts taking connections, answering each with `handler`.
  void release(RelayFake::Handler handler = {});
  std::vector<RelayRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path runtime_dir_;
  int listener_ = -1;
  std::vector<int> fillers_;
  std::filesystem::path path_;
  std::optional<RelayFake> serving_;
};

// A relay served by a forked child running as uid and gid 65534 (needs root). The child
// takes one connection and reports how many bytes its client wrote before closing.
class ForeignRelay {
 public:
  explicit ForeignRelay(std::filesystem::path runtime_dir);
  ~ForeignRelay();
  ForeignRelay(const ForeignRelay&) = delete;
  ForeignRelay& operator=(const ForeignRelay&) = delete;
  bool started() const { return child_ > 0; }
  // The byte count the child saw, or nothing when no connection came within `limit`.
  std::optional<long> bytes_received(std::chrono::milliseconds limit);

 private:
  pid_t child_ = -1;
  int report_ = -1;
};

}  // namespace qv::test
