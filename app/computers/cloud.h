#pragma once
// What the Daytona and InstaBox clients share: where the services live, how the user's key
// is found, the HTTP options every request starts from, the clock and waits of the caller,
// and the in-memory desktop state kept per companion while the program runs (the Daytona
// capture sizes and pressed pointer, the InstaBox bridge record).
//
// Thread safety: a `CloudAccess` is copied freely; the memory it points at locks each map on
// its own, for one lookup, insertion or removal, never across a request.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/json_repeats.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/core/text.h"
#include "app/computers/ports.h"
#include "app/http/http.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::computers {

struct Size2 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size2&) const = default;
};

struct PressedPointer {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string button;
};

// A process-wide map behind its own short lock.
template <class V>
class LockedMap {
 public:
  std::optional<V> get(std::string_view key) const {
    MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view key, V value) {
    MutexLock lock(mu_);
    map_.insert_or_assign(std::string(key), std::move(value));
  }
  std::optional<V> take(std::string_view key) {
    MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second);
    map_.erase(it);
    return value;
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, V, std::less<>> map_ GUARDED_BY(mu_);
};

struct CloudMemory {
  LockedMap<double> daytona_scale;
  LockedMap<Size2> daytona_display;
  LockedMap<Size2> daytona_capture;
  LockedMap<PressedPointer> daytona_pressed;
  // Companion id to the InstaBox machine id on which the bridge was installed this run.
  LockedMap<std::string> instabox_bridge;
};

// The variables the clients read: a key's fallback and the debug switches.
class CloudEnvironment {
 public:
  virtual ~CloudEnvironment() = default;
  // None when `name` is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// This process's own environment.
const CloudEnvironment& process_environment();

struct CloudAccess {
  // Daytona: the sandbox API (Windows computers) and the computer API (Linux and macOS).
  std::string daytona_sandbox_base = "https://app.daytona.io/api";
  std::string daytona_computer_base = "https://computer.daytona.io";
  // The domains a sandbox's desktop address may lie in.
  std::vector<std::string> daytona_domains = {"daytona.io", "daytona.work", "daytonaproxy.net"};
  std::string instabox_base = "https://api.instabox.dev";
  std::string instabox_site = "instabox.dev";

  AsyncRuntime* runtime = nullptr;  // store reads run on its blocking pool; null: in place
  std::shared_ptr<const StoredKeys> keys;  // null: nothing is stored
  // Null until completed: the process's environment, the computers' clock, waits and log
  // (`Computers` fills them from its services), else the system's and the application log.
  const CloudEnvironment* env = nullptr;
  http::HttpClientOptions http;
  const LogSink* log = nullptr;
  const TimeSource* time = nullptr;
  std::shared_ptr<CloudMemory> memory = std::make_shared<CloudMemory>();
};

// The build's addresses, each overridable by its variable (QUONVELLI_DAYTONA_URL,
// QUONVELLI_DAYTONA_COMPUTER_URL, QUONVELLI_INSTABOX_URL) so a test peer can stand in.
CloudAccess cloud_access_from_env();

// Fills what a caller left empty (environment, clock, waits, log).
void complete_cloud_access(CloudAccess& access);

// An id that may be placed in a service URL path: 1 to 128 ASCII letters, digits, "-", "_".
bool valid_service_id(std::string_view id);

// The lower-case SHA-256 hex of "owner:" and the companion id, on sandboxes and machines.
std::string cloud_owner_label(std::string_view companion_id);
// "quonvelli-" and the first 12 bytes of the companion id's SHA-256 as hex.
std::string cloud_name_stem(std::string_view companion_id);

// The same read on the runtime's blocking pool: the credential store may wait on D-Bus.
Task<Result<std::string>> cloud_api_key_off_io(const CloudAccess& access, std::string_view entry,
                                               std::string_view env_name, std::string_view missing);

// One service answer: its status and its body as JSON (null when empty or not JSON).
struct CloudAnswer {
  int status = 0;
  Json body;
};

// The key stored under `entry`, else the variable `env_name` unless empty or blank.
Result<std::string> cloud_api_key(const CloudAccess& access, std::string_view entry, std::string_view env_name,
                                  std::string_view missing);

struct CloudCall {
  std::string method;
  std::string url;
  std::vector<http::HttpHeader> headers;  // after the fixed ones
  std::optional<OrderedJson> body;
  std::chrono::seconds limit{30};
  // For an answer read as a record in which a repeated field is an error: a body that repeats
  // a key then reads as null, like one that is not JSON.
  RepeatedKeys repeated_keys = RepeatedKeys::last_wins;
};
struct CloudSent {
  Result<CloudAnswer> answer;
  bool timed_out = false;
  bool unavailable = false;  // no HTTP client could be set up here
};
// One exchange, redirects not followed; a failure carries the HTTP layer's sentence.
Task<CloudSent> cloud_send(const CloudAccess& access, CloudCall call);

// How a service's client speaks of its requests: its name in their failures ("{service} is
// unavailable in this build: {why}" when no HTTP client can be set up, "{service} did not
// answer in time. Try again.", "{service} could not be reached: {why}"), the methods it
// sends ("{service}: unsupported method." for another), and, while the variable `debug_env`
// is set, the log line "{debug_start} -> {status} {detail of the body}" of each answer.
struct ServiceWords {
  std::string_view service;
  std::vector<std::string_view> methods;
  std::string_view debug_env;
  std::string debug_start;
  std::function<std::string(const Json& body)> detail;
};
// `call` with the service's key in its headers, sent as `words` say.
Task<Result<CloudAnswer>> cloud_service_send(const CloudAccess& access, ServiceWords words, CloudCall call);

// The text member `name` of an object, or none.
std::optional<std::string> text_member(const Json& value, std::string_view name);
// Signed 64-bit integer reading: none for a fraction, a boolean or out of range.
std::optional<std::int64_t> int_member(const Json& value, std::string_view name);

// Cuts `text` to at most `limit` bytes at a UTF-8 character boundary.
std::string cut_utf8(std::string text, std::size_t limit);

}  // namespace qv::computers
