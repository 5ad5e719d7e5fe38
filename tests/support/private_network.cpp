/*
 * Lets a test run a program behind `unshare -rmn`, in user, mount and network namespaces of its
 * own, and still carry TCP connections across the border both ways. The constructor writes the
 * hosts, CA and DNS files, builds the command prefix and starts one forwarding thread; `launch`
 * hands out the prefix with the host's end of a control socket. Over that socket the host sends
 * its listening sockets once, then a connected socket for each request. The thread copies bytes
 * between the two sides in `Pipe`s. Other threads reach it through state under `mu` followed by a
 * write to `wake`.
 */
#include "tests/support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "app/http/curl_api.h"

extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// The mark at which a direction stops asking for input, not a hard cap: a read begun at 65,535
// waiting bytes may add 16,384 and leave 81,919. A slow reader thus holds back its sender instead
// of growing the string without end.
constexpr std::size_t kPipeBuffer = 1 << 16;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// First executable `name` on PATH, or empty. For "/usr/bin:/bin" (13 characters) the entries are 0
// to 8 and 9 to 13, then `at` is 14 and the loop ends. An empty entry gives the bare name, which
// means the current directory.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const auto end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

fs::path host_program() { return build_path("tests/support/private_network_host"); }

// The files that hold the system's trusted authorities for the program's two TLS clients:
// the bundle libcurl was built with, then OpenSSL's default file, each as the real file.
std::vector<std::string> system_bundles() {
  // Order matters to callers: the first entry is the one whose text is copied as the base of the
  // test bundle and the one `env` names. Canonical paths make two links to one file count once.
  std::vector<std::string> found;
  auto add = [&found](const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return;
    const std::string real = fs::canonical(path, ec).string();
    if (!ec && std::find(found.begin(), found.end(), real) == found.end()) found.push_back(real);
  };
  if (auto api = http::detail::curl()) {
    if (CURL* easy = (*api)->easy_init()) {
      char* cainfo = nullptr;
      if ((*api)->easy_getinfo(easy, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr) add(cainfo);
      (*api)->easy_cleanup(easy);
    }
  }
  add(X509_get_default_cert_file());
  return found;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Connects while still blocking, so the result is known on return; callers make the socket
// non-blocking before it joins a pipe. Gives -1 when nothing accepts on the port.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One forwarded connection: bytes each way, each end's close passed on to the other.
struct Pipe {
  // `to_b` holds bytes read from `a` and not yet written to `b`, `to_a` the reverse. An end of
  // input is passed on only after the matching string is empty, so one side may finish sending and
  // still receive the answer.
  int a = -1, b = -1;
  std::string to_b, to_a;
  bool a_done = false, b_done = false;    // read their end
  bool b_shut = false, a_shut = false;    // write side shut after the other's end
  bool broken = false;
  // Both ends must have closed and both strings be drained; an error on either socket ends the
  // pipe at once and drops what was waiting.
  bool finished() const { return broken || (a_done && b_done && to_a.empty() && to_b.empty()); }
};

// Reads what `from` has into `into`; `done` at its end.
void pump_in(int from, std::string& into, bool& done, bool& broken) {
  char buffer[16384];
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  // A read that would block or was interrupted changes nothing; the next poll brings the pipe back
  // here.
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
  else if (n == 0) done = true;
  else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken = true;
}

void pump_out(int to, std::string& from, bool& broken) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by default
  // end the whole test process. A partial write leaves the rest in `from`, and that makes the next
  // pass ask for POLLOUT.
  const ssize_t n = ::send(to, from.data(), from.size(), MSG_NOSIGNAL);
  if (n > 0) from.erase(0, static_cast<std::size_t>(n));
  else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken = true;
}

}  // namespace

// State shared by the public object and the forwarding thread. Only the members marked as guarded
// change hands under `mu`; the listeners and pipes in use are locals of `run`, so they need no
// lock.
struct PrivateNetwork::Impl {
  TempDir dir;
  std::vector<std::string> prefix;
  std::vector<std::string> bundles;
  std::vector<Inward> inward;
  int control = -1;  // ours
  int theirs = -1;   // the host's, closed once it reported
  // An eventfd that interrupts the thread's endless poll; `reach` and the destructor write to it
  // after changing the guarded state.
  int wake = -1;
  std::thread thread;

  std::mutex mu;
  bool stopping = false;                                       // guarded by mu
  std::vector<std::pair<int, std::pair<std::string, int>>> added;  // guarded by mu: new listeners of `reach`
  std::map<std::pair<std::string, int>, int> reached;          // guarded by mu: target -> port here
  std::string log;                                             // guarded by mu

  void note(const std::string& line) {
    std::lock_guard lock(mu);
    log += line + "\n";
  }

  // The host's first message: "ready" with the inward listeners, or why it could not start.
  bool take_ready(std::vector<std::pair<int, int>>& listeners) {
    char text[512];
    iovec iov{text, sizeof text - 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 64)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    // The socket keeps message boundaries, so one call gets the whole text together with its
    // descriptors, and `said` can be compared as a whole.
    const ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    ::close(theirs);
    // With this copy closed, the control socket can report its end once the host's side is gone.
    theirs = -1;
    if (n <= 0) {
      note("the namespace host ended before it was ready");
      return false;
    }
    const std::string said(text, static_cast<std::size_t>(n));
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Subtracts the header to get the payload: on a 64-bit system three descriptors give a
        // length of 28, less 16 is 12 bytes, so a count of 3.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
      }
    if (said != "ready" || fds.size() != inward.size()) {
      note("the namespace host said: " + said);
      // Received descriptors already belong to this process, so a refused message must still have
      // them closed.
      for (int fd : fds) ::close(fd);
      return false;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      set_nonblocking(fds[i]);
      // The i-th socket belongs to the i-th `inward` entry; this relies on the constructor passing
      // the `--listen` options in the same order.
      listeners.emplace_back(fds[i], inward[i].host_port);
    }
    return true;
  }

  // A socket of the namespace connected to `address`:`port`, or -1.
  int connect_inside(const std::string& address, int port) {
    const std::string ask = "connect " + address + " " + std::to_string(port);
    if (::send(control, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) return -1;
    pollfd wait{control, POLLIN, 0};
    if (::poll(&wait, 1, 10'000) != 1) return -1;
    char text[512];
    iovec iov{text, sizeof text - 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    const ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) {
      note(std::string(text, static_cast<std::size_t>(n)));
      return -1;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  // Each pass rebuilds the poll list in a fixed order: wake, control, inward listeners, outward
  // listeners, then two slots for each pipe. `at` walks the results in that same order, so every
  // slot must be consumed even when it has no event, and a list that grows in mid-pass must not be
  // walked.
  void run() {
    std::vector<std::pair<int, int>> inward_listeners;              // fd, port here
    std::vector<std::pair<int, std::pair<std::string, int>>> outward;  // fd, target inside
    std::list<Pipe> pipes;
    bool ready = false;
    for (;;) {
      // A descriptor of -1 is skipped by poll but keeps its slot. After the first message control
      // is masked this way, which leaves its later replies to `connect_inside`.
      std::vector<pollfd> fds{{wake, POLLIN, 0}, {ready ? -1 : control, POLLIN, 0}};
      for (auto& [fd, port] : inward_listeners) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, target] : outward) fds.push_back({fd, POLLIN, 0});
      for (auto& p : pipes) {
        const short a = static_cast<short>((!p.a_done && p.to_b.size() < kPipeBuffer ? POLLIN : 0) | (p.to_a.empty() ? 0 : POLLOUT));
        const short b = static_cast<short>((!p.b_done && p.to_a.size() < kPipeBuffer ? POLLIN : 0) | (p.to_b.empty() ? 0 : POLLOUT));
        // A side with nothing to wait for is masked too; poll reports a hang-up even when no event
        // is asked for, and would otherwise return at once again and again.
        fds.push_back({a ? p.a : -1, a, 0});
        fds.push_back({b ? p.b : -1, b, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      std::size_t at = 0;
      // Connections accepted now join the pipes only after the polled ones are read: they
      // have no slot in `fds` yet.
      std::list<Pipe> accepted;
      if (fds[at++].revents) {
        // Reading resets the counter. Several writes may merge into one wake-up, so the whole of
        // `added` is taken, not one entry.
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wake, &count, sizeof count);
        std::lock_guard lock(mu);
        if (stopping) break;
        for (auto& l : added) outward.push_back(std::move(l));
        added.clear();
        continue;  // the listeners' slots moved
      }
      if (fds[at++].revents) {
        ready = true;
        take_ready(inward_listeners);
        // The new listeners have no slots in this pass's `fds`, so polling starts afresh.
        continue;
      }
      for (auto& [fd, port] : inward_listeners)
        if (fds[at++].revents & POLLIN) {
          // The listener is non-blocking because a client may be gone between poll and accept; a
          // blocking accept would then stall all the forwarding.
          const int from = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (from < 0) continue;
          const int to = connect_loopback(port);
          if (to < 0) {
            note("nothing listens on 127.0.0.1:" + std::to_string(port));
            ::close(from);
            continue;
          }
          set_nonblocking(to);
          accepted.push_back(Pipe{.a = from, .b = to});
        }
      for (auto& [fd, target] : outward)
        if (fds[at++].revents & POLLIN) {
          const int from = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (from < 0) continue;
          const int to = connect_inside(target.first, target.second);
          if (to < 0) {
            ::close(from);
            continue;
          }
          set_nonblocking(to);
          accepted.push_back(Pipe{.a = from, .b = to});
        }
      for (auto& p : pipes) {
        const short a = fds[at++].revents, b = fds[at++].revents;
        // A hang-up or error is also read, since it is `recv` that turns it into `done` or
        // `broken`, after any bytes still queued.
        if (a & (POLLIN | POLLHUP | POLLERR)) pump_in(p.a, p.to_b, p.a_done, p.broken);
        if (b & (POLLIN | POLLHUP | POLLERR)) pump_in(p.b, p.to_a, p.b_done, p.broken);
        // Tried in the same pass as the read, without waiting for POLLOUT; the sockets are
        // non-blocking, so a full one merely leaves the bytes for later.
        if (!p.to_b.empty()) pump_out(p.b, p.to_b, p.broken);
        if (!p.to_a.empty()) pump_out(p.a, p.to_a, p.broken);
        // If `a` sends 20,000 bytes and closes, they take at least two reads; `b` gets its end of
        // input only after the last of them is written. Shutting earlier would cut the data short.
        if (p.a_done && p.to_b.empty() && !p.b_shut) {
          ::shutdown(p.b, SHUT_WR);
          p.b_shut = true;
        }
        if (p.b_done && p.to_a.empty() && !p.a_shut) {
          ::shutdown(p.a, SHUT_WR);
          p.a_shut = true;
        }
      }
      for (auto it = pipes.begin(); it != pipes.end();) {
        if (!it->finished()) {
          ++it;
          continue;
        }
        ::close(it->a);
        ::close(it->b);
        it = pipes.erase(it);
      }
      pipes.splice(pipes.end(), accepted);
    }
    // The thread closes what it took over; listeners still in `added` are left to the destructor.
    for (auto& p : pipes) {
      ::close(p.a);
      ::close(p.b);
    }
    for (auto& [fd, port] : inward_listeners) ::close(fd);
    for (auto& [fd, target] : outward) ::close(fd);
  }
};

// Empty means private namespaces work here; otherwise the text says why not. The trial runs once
// per process and later calls return the same answer.
std::string PrivateNetwork::unavailable() {
  static const std::string reason = [] {
    const std::string unshare = on_path("unshare");
    if (unshare.empty()) return std::string("no unshare program on PATH (util-linux)");
    if (::access(host_program().c_str(), X_OK) != 0) return "the namespace host " + host_program().string() + " was not built";
    const auto bundles = system_bundles();
    if (bundles.empty()) return std::string("no system CA bundle to lay the test authority over");
    TempDir dir;
    const fs::path hosts = dir / "hosts", bundle = dir / "bundle.pem", err = dir / "err";
    std::ofstream(hosts) << "127.0.0.1 localhost\n";
    std::ofstream(bundle) << read_whole(bundles[0]);
    // Uses the same kinds of option as a real launch, so that a system which permits namespaces
    // but not the file overlays or a low port also shows up here.
    std::vector<std::string> args = {unshare, "-rmn", host_program().string(), "--probe", "--hosts", hosts.string(),
                                     "--bundle", bundle.string(), "--listen", "127.0.0.2:443"};
    for (const auto& b : bundles) {
      args.push_back("--over");
      args.push_back(b);
    }
    std::vector<char*> argv;
    // Pointers are taken only when `args` is complete: a later push_back could move the strings
    // and leave them dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes to a file so that the failure's own words can be part of the reason.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "unshare could not be started: " + std::string(std::strerror(spawned));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    std::string why = read_whole(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return "unshare -rmn cannot make private namespaces here: " + why;
  }();
  return reason;
}

// Starts no program: it prepares the files and the prefix, and the namespaces come into being when
// a caller runs the prefix from `launch`. The files live in `dir`, which lasts as long as `impl_`.
PrivateNetwork::PrivateNetwork(const TestCa& ca, std::vector<std::pair<std::string, std::string>> hosts,
                               std::vector<Inward> inward, bool silent_dns)
    : impl_(std::make_shared<Impl>()) {
  Impl& m = *impl_;
  m.inward = std::move(inward);
  m.bundles = system_bundles();
  const fs::path hosts_file = m.dir / "hosts", bundle = m.dir / "ca-bundle.pem";
  {
    // The inner scope closes the stream, so the text is on disk before a launched host can read
    // it.
    std::ofstream out(hosts_file);
    out << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    for (const auto& [name, address] : hosts) out << address << " " << name << "\n";
  }
  {
    std::ofstream out(bundle);
    // The test authority is added to the system's own ones, so certificates from either verify.
    if (!m.bundles.empty()) out << read_whole(m.bundles[0]) << "\n";
    out << ca.cert_pem();
  }
  m.prefix = {"unshare", "-rmn", host_program().string(), "--hosts", hosts_file.string(), "--bundle", bundle.string()};
  for (const auto& b : m.bundles) {
    m.prefix.push_back("--over");
    m.prefix.push_back(b);
  }
  for (const auto& in : m.inward) {
    m.prefix.push_back("--listen");
    m.prefix.push_back(in.address + ":" + std::to_string(in.port));
  }
  if (silent_dns) {
    const fs::path resolv = m.dir / "resolv.conf";
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    m.prefix.push_back("--silent-dns");
    m.prefix.push_back(resolv.string());
  }
  // Ends the host's options; the program and its arguments follow.
  m.prefix.push_back("--");
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  m.control = pair[0];
  m.theirs = pair[1];
  m.wake = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because `run` uses the descriptors and `inward` without a lock. The reference
  // stays good since the destructor joins the thread before `impl_` is released.
  m.thread = std::thread([&m] { m.run(); });
}

PrivateNetwork::~PrivateNetwork() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before the write to `wake`, so the woken thread is sure to see it.
    impl_->stopping = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(impl_->wake, &one, sizeof one);
  // The descriptors may be closed only after the join, as the thread polls them until then.
  impl_->thread.join();
  for (int fd : {impl_->control, impl_->theirs, impl_->wake})
    if (fd >= 0) ::close(fd);
  std::lock_guard lock(impl_->mu);
  for (auto& [fd, target] : impl_->added) ::close(fd);
}

// The control descriptor is valid only until the host has reported; after that `theirs` is -1.
ProgramLaunch PrivateNetwork::launch() { return ProgramLaunch{impl_->prefix, impl_->theirs}; }

std::vector<std::string> PrivateNetwork::env() const {
  // Every proxy of this machine is outside the namespace, and OpenSSL's clients find the
  // bundle by name even where its default file is not the one laid over.
  std::vector<std::string> env = {"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "all_proxy="};
  if (!impl_->bundles.empty()) env.push_back("SSL_CERT_FILE=" + impl_->bundles[0]);
  return env;
}

// Gives a port on this machine's loopback that leads to `address`:`port` inside, or 0 after
// recording a test failure. Asking again for the same target returns the port already open. The
// target itself is contacted only when a client connects.
int PrivateNetwork::reach(std::string_view address, int port) {
  const std::pair<std::string, int> target{std::string(address), port};
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->reached.find(target); it != impl_->reached.end()) return it->second;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  // Binding to port 0 lets the system choose a free one, which getsockname then reads back. The
  // socket listens before it is handed over, so a client may connect as soon as this returns; it
  // waits in the backlog until the thread polls the listener.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    ADD_FAILURE() << "no loopback port for " << address << ":" << port << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  const int here = ntohs(at.sin_port);
  {
    std::lock_guard lock(impl_->mu);
    impl_->added.emplace_back(fd, target);
    impl_->reached[target] = here;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(impl_->wake, &one, sizeof one);
  return here;
}

std::unique_ptr<WsClient> PrivateNetwork::connect(const RunningProgram& program, std::string_view window) {
  if (!program.started()) {
    ADD_FAILURE() << "the program never started: " << log();
    return nullptr;
  }
  // The program's port exists only inside the namespace, so the client goes through a forwarded
  // one. Failures are recorded with the log and give a null pointer, which callers must check.
  const int port = reach("127.0.0.1", program.port());
  auto client = WsClient::connect(static_cast<std::uint16_t>(port), program.token(window));
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message) << " " << log();
  return client.ok() ? std::move(*client) : nullptr;
}

std::string PrivateNetwork::log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace qv::test
