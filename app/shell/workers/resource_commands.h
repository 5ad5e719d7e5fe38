#pragma once
// The resource commands of the settings and workspace windows: `resources_snapshot` (the
// program's process tree and its heavy engines as they stand) and `resources_release`
// (unload speech, close a companion's bot browser, put its bot computer to sleep, stop its
// bot phone).
//
// The engines belong to other areas. Each area that runs one hands its readings and its
// release to the managed `ResourceState` once at start; a part nobody has handed over (or a
// state nobody registered) reads as "nothing running" (no engine loaded, empty lists). The
// engine calls must not hold a lock of their own across a co_await, and the lists come from
// the areas' own tables.
//
// Thread safety: every function may be called from any thread; the engine record is copied
// under its lock and called outside it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/ipc/commands.h"
#include "app/shell/resources/resources.h"

namespace qv::shell::workers {

struct SpeechEngineStatus {
  bool loaded = false;
  std::string model;                          // loaded: the model's identifier
  bool gpu = false;                           // loaded: runs on the GPU
  std::optional<std::uint64_t> idle_seconds;  // loaded: since the last request, when one is recorded
  bool released = false;                      // not loaded: an engine was unloaded and not loaded since
};

struct BrowserEngineStatus {
  std::string id;     // companion
  std::string state;  // "starting" or "running"
  std::uint64_t idle_seconds = 0;
  std::uint64_t quit_after_seconds = 0;
};

struct DeviceEngineStatus {  // a bot computer or a bot phone
  std::string id;            // companion
  bool ready = false;        // phones only: finished starting
  std::uint64_t idle_seconds = 0;
  std::uint64_t sleep_after_seconds = 0;
};

struct ResourceEngines {
  std::function<SpeechEngineStatus()> speech;
  std::function<Result<void>()> release_speech;  // blocking; runs on the blocking pool
  std::function<bool()> diarization;             // a diarization worker is present
  std::function<Task<std::vector<BrowserEngineStatus>>()> browsers;  // starting or running, live
  std::function<Task<void>(std::string companion)> close_browser;   // never fails
  std::function<std::vector<DeviceEngineStatus>()> computers;
  std::function<Task<Result<void>>(std::string companion)> sleep_computer;  // forgets its last use first
  std::function<std::vector<DeviceEngineStatus>()> phones;
  std::function<Task<void>(std::string companion)> stop_phone;  // never fails
};

// The managed state of the resource commands: the engine record and the snapshot tables.
class ResourceState {
 public:
  // Replaces the record; areas call it once at start, tests as they need.
  void set_engines(ResourceEngines engines);
  ResourceEngines engines() const;
  resources::SnapshotTables& tables() { return tables_; }

 private:
  mutable qv::Mutex mu_;
  ResourceEngines engines_ GUARDED_BY(mu_);
  resources::SnapshotTables tables_;  // locks inside
};

inline constexpr std::string_view kResourcesWindowRefusal = "Only Settings reads resource use.";
inline constexpr std::string_view kUnknownEngine = "Unknown engine.";
inline constexpr std::string_view kNoBotComputers = "This build has no bot computers to put to sleep.";
inline constexpr std::uint64_t kSpeechReleaseAfterSeconds = 300;

// Only the "settings" and "workspace" windows, byte for byte.
Result<void> require_resources_window(std::string_view label);

Task<Result<OrderedJson>> resources_snapshot(const ipc::Caller& caller);
Task<Result<void>> resources_release(const ipc::Caller& caller, std::string kind, std::string id);

// Registers `resources_snapshot` and `resources_release` (arguments "kind", "id").
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::shell::workers
