#include "app/bots/phone_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/platform/fd.h"
#include "app/platform/process.h"

namespace qv::bots {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFirstPort = 5554;  // the emulator's own range: even console ports, adb on the next
constexpr int kLastPort = 5682;
constexpr auto kBootLimit = 5min;

struct PhoneSession {
  std::uint64_t id = 0;
  int port = 0;
  std::string serial;
  std::filesystem::path adb;
  std::unique_ptr<platform::ChildProcess> emulator;
  bool ready = false;
  Clock::time_point last_use;
};

struct Sessions {
  qv::Mutex mu;
  std::map<std::string, std::shared_ptr<PhoneSession>, std::less<>> by_companion GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> locks GUARDED_BY(mu);
  std::uint64_t next_id GUARDED_BY(mu) = 1;
};

Sessions& sessions() {
  static auto* s = new Sessions;
  return *s;
}

// The session, with one whose emulator ended taken out first (returned in `ended` so that
// it goes after the lock).
std::shared_ptr<PhoneSession> live_session(Sessions& s, std::string_view companion,
                                           std::shared_ptr<PhoneSession>& ended) REQUIRES(s.mu) {
  auto it = s.by_companion.find(companion);
  if (it == s.by_companion.end()) return nullptr;
  if (it->second->emulator && it->second->emulator->try_wait()) {
    ended = std::move(it->second);
    s.by_companion.erase(it);
    return nullptr;
  }
  return it->second;
}

bool loopback_port_free(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The search starts at a random slot: two programs starting phones at once rarely pick the
// same port before either emulator has bound it.
Result<int> free_console_port(const std::set<int>& taken) {
  constexpr int slots = (kLastPort - kFirstPort) / 2 + 1;
  static std::atomic<unsigned> seed{static_cast<unsigned>(::getpid()) * 2654435761u};
  const int first = static_cast<int>(seed.fetch_add(7) % slots);
  for (int i = 0; i < slots; ++i) {
    const int port = kFirstPort + 2 * ((first + i) % slots);
    if (!taken.contains(port) && loopback_port_free(port) && loopback_port_free(port + 1)) return port;
  }
  return fail("Every emulator port of this computer is in use.");
}

// The first virtual device `emulator -list-avds` names.
Result<std::string> first_virtual_device(const std::filesystem::path& emulator) {
  platform::SpawnOptions options;
  options.argv = {emulator.string(), "-list-avds"};
  auto out = platform::run_process(std::move(options), "", 30s, 1024 * 1024);
  if (!out) return std::move(out).error();
  if (out->timed_out) return fail("The Android emulator did not list its virtual devices within 30 seconds.");
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (!line.empty() && line.find(' ') == std::string::npos && line.find('|') == std::string::npos) return line;
  }
  return fail("The Android SDK has no virtual device yet. Create one in Android Studio's Device Manager.");
}

struct Started {
  int port = 0;
  std::unique_ptr<platform::ChildProcess> emulator;
};

Result<Started> spawn_emulator(const std::filesystem::path& sdk, const std::set<int>& taken) {
  const auto emulator = sdk / "emulator" / "emulator";
  ASSIGN_OR_RETURN(std::string device, first_virtual_device(emulator));
  ASSIGN_OR_RETURN(int port, free_console_port(taken));
  platform::SpawnOptions options;
  // Read-only: one virtual device serves every companion's phone, none keeps another's state.
  options.argv = {emulator.string(), "-avd",      device,      "-port",    std::to_string(port),
                  "-read-only",      "-no-window", "-no-audio", "-no-boot-anim"};
  options.env["ANDROID_SDK_ROOT"] = sdk.string();
  options.env["ANDROID_HOME"] = sdk.string();
  options.out = platform::Stdio::null;
  options.err = platform::Stdio::null;
  ASSIGN_OR_RETURN(auto child, platform::spawn_process(options));
  return Started{port, std::move(child)};
}

bool boot_completed(const std::filesystem::path& adb, const std::string& serial) {
  platform::SpawnOptions options;
  options.argv = {adb.string(), "-s", serial, "shell", "getprop", "sys.boot_completed"};
  auto out = platform::run_process(std::move(options), "", 10s, 64 * 1024);
  return out && !out->timed_out && out->status.success() && trim(out->out) == "1";
}

// Marks the session ready once its boot completes; clears it when it never does.
Task<void> watch_boot(AsyncRuntime* runtime, std::string companion, std::uint64_t id, std::filesystem::path adb,
                      std::string serial) {
  Sessions& s = sessions();
  const auto deadline = Clock::now() + kBootLimit;
  while (Clock::now() < deadline) {
    auto check = [&adb, &serial] { return boot_completed(adb, serial); };
    const bool booted = co_await run_blocking_on(runtime, std::move(check));
    {
      qv::MutexLock lock(s.mu);
      auto it = s.by_companion.find(companion);
      if (it == s.by_companion.end() || it->second->id != id) co_return;
      if (booted) {
        it->second->ready = true;
        it->second->last_use = Clock::now();
        co_return;
      }
    }
    co_await sleep_for(1s);
  }
  append_app_log("phone: the emulator of " + companion + " did not boot within five minutes");
  {
    qv::MutexLock lock(s.mu);
    auto it = s.by_companion.find(companion);
    if (it == s.by_companion.end() || it->second->id != id) co_return;
  }
  co_await kill_emulator_via_console(runtime, std::move(companion));
}

// Reads what the console sent until a line starting "OK" or "KO", within `limit` per read.
std::optional<std::string> read_reply(int fd, std::chrono::milliseconds limit) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got.empty() ? std::nullopt : std::optional(got);
    got.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t end = got.find('\n', at);
      if (end == std::string::npos) break;
      std::string_view line(got.data() + at, end - at);
      if (line.starts_with("OK") || line.starts_with("KO")) return got;
      at = end + 1;
    }
  }
}

bool send_line(int fd, const std::string& line) {
  const std::string out = line + "\r\n";
  return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

// The reply's last line starts "OK".
bool accepted(const std::optional<std::string>& reply) {
  if (!reply) return false;
  std::string_view r(*reply);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.remove_suffix(1);
  const std::size_t last = r.rfind('\n');
  return r.substr(last == std::string_view::npos ? 0 : last + 1).starts_with("OK");
}

void disconnect_adb(const std::filesystem::path& adb, const std::string& serial) {
  platform::SpawnOptions options;
  options.argv = {adb.string(), "disconnect", serial};
  (void)platform::run_process(std::move(options), "", 10s, 64 * 1024);
}

}  // namespace

std::string_view phone_state_name(PhoneState state) {
  switch (state) {
    case PhoneState::starting:
      return "starting";
    case PhoneState::running:
      return "running";
    case PhoneState::asleep:
      break;
  }
  return "asleep";
}

PhoneState phone_session_state(std::string_view companion_id) {
  Sessions& s = sessions();
  std::shared_ptr<PhoneSession> ended;
  qv::MutexLock lock(s.mu);
  auto session = live_session(s, companion_id, ended);
  if (!session) return PhoneState::asleep;
  return session->ready ? PhoneState::running : PhoneState::starting;
}

std::optional<std::string> phone_registry_get(std::string_view companion_id) {
  Sessions& s = sessions();
  std::shared_ptr<PhoneSession> ended;
  qv::MutexLock lock(s.mu);
  auto session = live_session(s, companion_id, ended);
  if (!session || !session->ready) return std::nullopt;
  return session->serial;
}

std::shared_ptr<AsyncMutex> phone_lock(std::string_view companion_id) {
  Sessions& s = sessions();
  qv::MutexLock lock(s.mu);
  auto it = s.locks.find(companion_id);
  if (it == s.locks.end()) it = s.locks.emplace(std::string(companion_id), std::make_shared<AsyncMutex>()).first;
  return it->second;
}

void touch_phone_session(std::string_view companion_id) {
  Sessions& s = sessions();
  qv::MutexLock lock(s.mu);
  if (auto it = s.by_companion.find(companion_id); it != s.by_companion.end()) it->second->last_use = Clock::now();
}

std::vector<PhoneReading> phone_readings(Clock::time_point now) {
  Sessions& s = sessions();
  std::vector<PhoneReading> out;
  qv::MutexLock lock(s.mu);
  for (const auto& [id, session] : s.by_companion)
    out.push_back({id, session->ready, std::max(now - session->last_use, Clock::duration::zero())});
  return out;
}

std::vector<std::string> idle_phones(Clock::time_point now,
                                     const std::function<std::uint32_t(std::string_view)>& limit_secs) {
  std::vector<std::string> out;
  // The limits are read outside the table's lock.
  for (const PhoneReading& r : phone_readings(now))
    if (r.ready && r.idle >= std::chrono::seconds(limit_secs(r.companion_id))) out.push_back(r.companion_id);
  return out;
}

Task<Result<void>> start_phone(AsyncRuntime& runtime, std::string companion_id, std::filesystem::path sdk) {
  Sessions& s = sessions();
  std::set<int> taken;
  {
    std::shared_ptr<PhoneSession> ended;
    qv::MutexLock lock(s.mu);
    if (live_session(s, companion_id, ended)) co_return ok();
    for (const auto& [id, session] : s.by_companion) taken.insert(session->port);
  }
  auto spawn = [&sdk, &taken] { return spawn_emulator(sdk, taken); };
  Result<Started> started = co_await runtime.run_blocking(std::move(spawn));
  if (!started) co_return std::move(started).error();
  auto session = std::make_shared<PhoneSession>();
  session->port = started->port;
  session->serial = "emulator-" + std::to_string(started->port);
  session->adb = sdk / "platform-tools" / "adb";
  session->emulator = std::move(started->emulator);
  session->last_use = Clock::now();
  {
    qv::MutexLock lock(s.mu);
    session->id = s.next_id++;
    s.by_companion[companion_id] = session;
  }
  runtime.spawn(watch_boot(&runtime, companion_id, session->id, session->adb, session->serial),
                "watching the bot phone's boot");
  co_return ok();
}

Task<void> kill_emulator_via_console(AsyncRuntime* runtime, std::string companion_id) {
  Sessions& s = sessions();
  std::shared_ptr<PhoneSession> session;
  {
    qv::MutexLock lock(s.mu);
    auto it = s.by_companion.find(companion_id);
    if (it == s.by_companion.end()) co_return;
    session = std::move(it->second);
    s.by_companion.erase(it);
  }
  auto stop = [session]() mutable {
    if (session->emulator && !session->emulator->try_wait()) {
      const bool killed = kill_through_console(static_cast<std::uint16_t>(session->port), emulator_console_token(), 3s);
      if (killed) (void)session->emulator->wait_for(10s);
    }
    if (!session->serial.starts_with("emulator-")) disconnect_adb(session->adb, session->serial);
    // What still runs of its group ends with the child's record.
    session.reset();
  };
  co_await run_blocking_on(runtime, std::move(stop));
}

bool kill_through_console(std::uint16_t port, std::string_view token, std::chrono::milliseconds limit) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (!read_reply(fd.get(), limit)) return false;
  if (!token.empty()) {
    if (!send_line(fd.get(), "auth " + std::string(token))) return false;
    if (!accepted(read_reply(fd.get(), limit))) return false;
  }
  if (!send_line(fd.get(), "kill")) return false;
  return accepted(read_reply(fd.get(), limit));
}

std::string emulator_console_token() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  std::ifstream in(std::filesystem::path(home) / ".emulator_console_auth_token");
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return trim(token);
}

}  // namespace qv::bots
