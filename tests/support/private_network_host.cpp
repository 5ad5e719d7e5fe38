// Runs inside the private user, mount and network namespaces that `unshare -rmn` made (see
// private_network.h): brings the namespace's loopback up, lays the test's hosts file and CA
// bundle over the system ones, opens the listeners the test asked for, and then starts the
// program as its child. Until the child exits it forwards the signals it gets to it, opens
// connections inside the namespace for the test, and at the end exits as the child did.
//
//   private_network_host --hosts FILE --bundle FILE --over PATH... [--listen ADDR:PORT...]
//                        [--silent-dns FILE] [--probe] -- PROGRAM ARGS...
//
// --silent-dns lays FILE over /etc/resolv.conf and holds a name server on 127.0.0.1:53 that
// takes every query and answers none, so a look-up of a name outside the hosts file waits.
//
// File descriptor 3 is the test's end of a sequenced-packet socket pair: the host sends "ready" with
// the listeners' descriptors (or "error: ..." and exits), then answers each "connect ADDR
// PORT" with "ok" and the connected socket, or with "error: ...". With --probe it stops once
// the namespace is set up, exiting 0, or 1 with the reason on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kControl = 3;
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool loopback_up(std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error = errno_text("socket"), false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) error = errno_text("bringing lo up");
  ::close(fd);
  return ok;
}

bool bind_over(const std::string& source, const std::string& target, std::string& error) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
  error = errno_text("mounting " + source + " over " + target);
  return false;
}

bool address_of(const std::string& host, int port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return port > 0 && port < 65536 && ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

int listener(const std::string& spec, std::string& error) {
  const auto colon = spec.rfind(':');
  sockaddr_in at{};
  if (colon == std::string::npos || !address_of(spec.substr(0, colon), std::atoi(spec.c_str() + colon + 1), at)) {
    error = "not an address and port: " + spec;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
    error = errno_text("listening on " + spec);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket on 127.0.0.1:53 that is never read: the queries wait in it unanswered.
int silent_name_server(std::string& error) {
  sockaddr_in at{};
  address_of("127.0.0.1", 53, at);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    error = errno_text("holding a name server on 127.0.0.1:53");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void send_message(const std::string& text, const std::vector<int>& fds = {}) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  while (::sendmsg(kControl, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// "connect ADDR PORT": a socket of this namespace connected there, handed back.
void answer_request(const std::string& request) {
  char host[64] = {0};
  int port = 0;
  sockaddr_in at{};
  if (std::sscanf(request.c_str(), "connect %63s %d", host, &port) != 2 || !address_of(host, port, at))
    return send_message("error: unknown request " + request);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return send_message("error: " + errno_text("socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    send_message("error: " + errno_text(request));
    ::close(fd);
    return;
  }
  send_message("ok", {fd});
  ::close(fd);
}

[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // The same end as the child's, without a second core file.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

[[noreturn]] void serve(pid_t child, int signals) {
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {kControl, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::kill(child, SIGKILL);
      ::_exit(125);
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD)
        ::kill(child, static_cast<int>(info.ssi_signo));
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) exit_as(status);
    }
    if (fds[1].revents & POLLIN) {
      char buffer[256];
      const ssize_t n = ::recv(kControl, buffer, sizeof buffer - 1, 0);
      if (n > 0) answer_request(std::string(buffer, static_cast<std::size_t>(n)));
      else fds[1].revents |= POLLHUP;
    }
    // The test is gone: so is the program it ran.
    if (fds[1].revents & (POLLHUP | POLLERR)) {
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      exit_as(status);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string hosts, bundle, silent_dns, error;
  std::vector<std::string> over, listens;
  bool probe = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--probe") probe = true;
    else if (i + 1 < argc && arg == "--hosts") hosts = argv[++i];
    else if (i + 1 < argc && arg == "--bundle") bundle = argv[++i];
    else if (i + 1 < argc && arg == "--over") over.emplace_back(argv[++i]);
    else if (i + 1 < argc && arg == "--listen") listens.emplace_back(argv[++i]);
    else if (i + 1 < argc && arg == "--silent-dns") silent_dns = argv[++i];
    else {
      std::fprintf(stderr, "private_network_host: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  bool ok = loopback_up(error) && (hosts.empty() || bind_over(hosts, "/etc/hosts", error));
  for (const auto& target : over) ok = ok && bind_over(bundle, target, error);
  int name_server = -1;
  if (ok && !silent_dns.empty()) {
    ok = bind_over(silent_dns, "/etc/resolv.conf", error);
    if (ok) name_server = silent_name_server(error);
    ok = ok && name_server >= 0;
  }
  std::vector<int> listeners;
  for (const auto& spec : listens) {
    if (!ok) break;
    const int fd = listener(spec, error);
    ok = fd >= 0;
    if (ok) listeners.push_back(fd);
  }
  if (probe) {
    if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
    return ok ? 0 : 1;
  }
  if (!ok || i >= argc) {
    send_message("error: " + (ok ? std::string("no program to run") : error));
    return 1;
  }

  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Killed with the host, so a SIGKILL of the host by the test takes the program too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    ::close(kControl);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execv(argv[i], argv + i);
    std::fprintf(stderr, "private_network_host: %s: %s\n", argv[i], std::strerror(errno));
    ::_exit(127);
  }
  if (child < 0 || signals < 0) {
    send_message("error: " + errno_text("starting the program"));
    return 1;
  }
  send_message("ready", listeners);
  for (int fd : listeners) ::close(fd);
  serve(child, signals);
}
