#pragma once
// The bot browsers: one headless Chromium per key (a companion id, or "reader" for the web
// tools' shared reader), each in its own process group with a private profile folder,
// driven over a DevTools pipe. Every request a page makes is checked: a local or private
// address loads only after it was allowed for that browser (`allowPrivate`), so a page
// cannot reach this computer's own servers or the local network behind the person's back.
//
// Thread safety: `BrowserBots` and `BrowserSession` may be used from any thread. The map of
// browsers and each session's state have their own locks, held for one lookup or change;
// the per-key browser locks are async locks, held across a whole operation.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/async/async_mutex.h"
#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/bots/ports.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::platform {
class ChildProcess;
}

namespace qv::bots {

class DevToolsPipe;
class NetGuard;

// The connection a key's browser goes out through: its proxy and the proxy's password. The
// reads touch a file and the credential store.
class BrowserConnections {
 public:
  virtual ~BrowserConnections() = default;
  // More arguments for the browser of `key` (its connection's proxy).
  virtual std::vector<std::string> args_for(const std::string& key) const = 0;
  // The password of the key's connection proxy, when one is saved.
  virtual std::optional<std::string> proxy_password(const std::string& key) const = 0;
};

struct BrowserConfig {
  std::string program;                  // the Chromium executable
  std::filesystem::path profiles;       // one 0700 folder per key below it
  const TimeSource* time = &system_time();  // the idle checks read its Unix milliseconds
  std::chrono::milliseconds step_timeout{30'000};
  std::vector<std::string> extra_args;  // given to every browser
  // The keys' connections; null: no browser has one.
  std::shared_ptr<const BrowserConnections> connections;
  // Where the profile folder and the connection reads run, off the I/O threads; null: in
  // place.
  AsyncRuntime* runtime = nullptr;
};

// The refusal of a local or private address, and the address it names.
std::string private_refusal_text(std::string_view origin);
std::optional<std::string> refused_private_address(std::string_view failure);

// Letters, digits, '-' and '_', 1 to 128 of them: a key that names a folder and nothing else.
bool valid_browser_key(std::string_view key);

// "scheme://host[:port]" of an http(s) address, lower case; none for anything else.
std::optional<std::string> address_origin(std::string_view url);

class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  static Task<Result<std::shared_ptr<BrowserSession>>> start(BrowserConfig config, std::string key);
  ~BrowserSession();

  // One operation on the page `tab` (created on first use): "navigate", "read", "evaluate",
  // "view", "click", "type", "back", "login_form", "login_fill". `allowPrivate` in the
  // arguments lists local or private addresses this browser may open from now on.
  Task<Result<OrderedJson>> request(std::string tab, std::string operation, OrderedJson args);

  // Ends every waiting request with `reason` and kills the browser's process group.
  void close(std::string reason);
  // Stops the step that runs now; it fails with "The step was stopped.".
  void interrupt();

  bool live() const;
  pid_t process_group() const { return group_; }
  std::int64_t last_use_ms() const { return last_use_.load(); }
  // Counts as used now: a turn that may have driven it has ended.
  void touch() { last_use_ = now(); }
  const std::filesystem::path& profile() const { return profile_; }

  struct Tab;

 private:
  BrowserSession(BrowserConfig config, std::string key);
  std::int64_t now() const;
  void on_event(const std::string& method, const OrderedJson& params, const std::string& session);
  Task<void> answer_paused(std::string session, std::string request_id, std::string url, bool document);
  Task<Result<std::shared_ptr<Tab>>> tab_for(const std::string& name);
  Task<Result<OrderedJson>> run(std::shared_ptr<Tab> tab, std::string operation, OrderedJson args);
  Task<Result<OrderedJson>> navigate(std::shared_ptr<Tab> tab, std::string url);
  Task<Result<OrderedJson>> evaluate(const Tab& tab, std::string expression);
  Task<Result<OrderedJson>> command(std::string method, OrderedJson params, std::string session);
  bool allowed(const std::string& origin) const;
  bool allowed_endpoint(const std::string& host, std::uint16_t port) const;

  BrowserConfig config_;
  std::string key_;
  std::filesystem::path profile_;
  asio::any_io_executor executor_;
  std::unique_ptr<platform::ChildProcess> child_;
  pid_t group_ = -1;
  std::shared_ptr<DevToolsPipe> pipe_;
  std::shared_ptr<NetGuard> guard_;  // the browser's way out; none behind a proxy it reaches itself
  std::atomic<std::int64_t> last_use_{0};
  std::atomic<bool> closed_{false};
  StopSignal interrupt_;
  mutable qv::Mutex mu_;
  std::set<std::string> allowed_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Tab>> tabs_ GUARDED_BY(mu_);  // by name
};

class BrowserBots {
 public:
  explicit BrowserBots(BrowserConfig config);
  BrowserBots(const BrowserBots&) = delete;
  BrowserBots& operator=(const BrowserBots&) = delete;

  // The async lock of one key's browser operations, created on first use.
  std::shared_ptr<AsyncMutex> browser_lock(const std::string& key);

  // The key's running browser, started when there is none. The caller holds its lock.
  Task<Result<std::shared_ptr<BrowserSession>>> start_browser_runtime(std::string key);
  // The running browser of `key`, or null.
  std::shared_ptr<BrowserSession> running(const std::string& key) const;

  // Closes and forgets the key's browser; nothing when none runs.
  void close_browser(const std::string& key, const std::string& reason);
  // Closes every browser unused for longer than its idle limit; returns how many.
  std::size_t close_idle(const std::function<std::uint32_t(const std::string& key)>& limit_secs);
  // Closes every browser with "The workspace closed." and empties the registry.
  void close_all();
  std::size_t running_count() const;
  // The browsers starting or live: their keys, whether they run yet, and the last use (Unix ms)
  // of a running one.
  struct Listed {
    std::string key;
    bool running = false;
    std::int64_t last_use_ms = 0;
  };
  std::vector<Listed> listed_browsers() const;
  std::int64_t now() const;
  const BrowserConfig& config() const { return config_; }

 private:
  BrowserConfig config_;
  mutable qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<BrowserSession>> sessions_ GUARDED_BY(mu_);
  std::set<std::string> starting_ GUARDED_BY(mu_);
};

// A turn gave back its use of the companion's browser: once the browser's lock is free, a
// running browser counts as used now, so its idle clock starts from the turn's end. Without a
// runtime nothing is touched.
class BrowserUseEnds final : public DeviceUseEnds {
 public:
  BrowserUseEnds(AsyncRuntime* runtime, BrowserBots& browsers) : runtime_(runtime), browsers_(&browsers) {}
  void given_back(std::string_view companion_id) const override;

 private:
  AsyncRuntime* runtime_;
  BrowserBots* browsers_;
};

}  // namespace qv::bots
