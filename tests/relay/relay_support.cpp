/*
 * Runs a relay server inside the test process and talks to it over a Unix stream socket. The
 * server works on the fixture's own pending store and event sink, so a test can inspect what a
 * connection caused. The waits poll the log file or the sink every 5 ms until a match or a
 * deadline, while the client sends raw bytes and collects the reply until the stream ends.
 */
#include "tests/relay/relay_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/relay_fake.h"

namespace qv::test {

using namespace std::chrono_literals;

InProcessRelay::InProcessRelay(relay::RelayTimings timings, const std::function<void(relay::RelayServices&)>& adjust) {
  relay::RelayServices services;
  services.pending = &pending_;
  services.events = &events_;
  services.timings = timings;
  // Runs after the defaults are set, so a test can replace any of them before the server starts.
  if (adjust) adjust(services);
  auto started = relay::start_relay_server(async_, std::move(services), socket());
  if (!started) throw std::runtime_error(started.error().message);
  server_ = std::move(*started);
}

InProcessRelay::~InProcessRelay() {
  // The server goes first, while the runtime it was started on is still running; only then is that
  // runtime shut down.
  server_.reset();
  async_.shutdown(std::chrono::seconds(10));
}

std::filesystem::path InProcessRelay::socket() const { return relay_socket_in(runtime_.path()); }

std::vector<std::string> InProcessRelay::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(dirs_.local() / "quonvelli.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool InProcessRelay::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& line : log_lines())
      if (line.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<Json> InProcessRelay::wait_for_event(const std::string& name, std::size_t count,
                                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // The lock ends with this block, so the sink is not held during the sleep below.
      std::lock_guard lock(events_.mu);
      std::size_t seen = 0;
      for (const auto& [event, payload] : events_.events)
        if (event == name && ++seen == count) return payload;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::size_t InProcessRelay::count_events(const std::string& name) {
  std::lock_guard lock(events_.mu);
  std::size_t seen = 0;
  for (const auto& [event, payload] : events_.events) seen += event == name ? 1 : 0;
  return seen;
}

RelayLineClient::RelayLineClient(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array keeps the last zero from the initialiser as
  // terminator.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed connect leaves fd at -1, which is how connected() reports it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

RelayLineClient::~RelayLineClient() { close(); }

void RelayLineClient::write(const std::string& bytes) {
  std::string_view rest(bytes);
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> RelayLineClient::read_to_end(std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit covers the whole read: with 20 s allowed and 15 s gone, poll waits at most 5 s
    // more.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error ends the read like a normal close, returning what arrived so far; a timeout
    // drops it.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void RelayLineClient::close() {
  if (fd >= 0) ::close(fd);
  // Resetting fd makes a second call harmless, as when the destructor follows an explicit close.
  fd = -1;
}

}  // namespace qv::test
