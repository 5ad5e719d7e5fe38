#pragma once
// The engines the resource commands read and release. They belong to other areas; the shell
// module implements each port from those areas' managed objects and manages it. The commands
// find a port at each call: one nobody manages reads as nothing running (no engine loaded,
// no diarization, empty lists) and its release finds nothing to free, except a computer's,
// which is refused.
//
// Thread safety: any thread may call a port; an implementation holds no lock of its own
// across a co_await and reads its lists from the areas' own tables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"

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

// The speech engine and the diarization beside it.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual SpeechEngineStatus status() const = 0;
  // Blocking; the command runs it on the blocking pool.
  virtual Result<void> release() = 0;
  // A diarization worker is present.
  virtual bool diarization() const = 0;
};

// The companions' bot browsers.
class BrowserEngines {
 public:
  virtual ~BrowserEngines() = default;
  // Those starting or running, live.
  virtual Task<std::vector<BrowserEngineStatus>> running() const = 0;
  // Never fails.
  virtual Task<void> close(std::string companion) = 0;
};

// The companions' bot computers.
class ComputerEngines {
 public:
  virtual ~ComputerEngines() = default;
  virtual std::vector<DeviceEngineStatus> readings() const = 0;
  // Forgets the computer's last use first.
  virtual Task<Result<void>> sleep(std::string companion) = 0;
};

// The companions' bot phones.
class PhoneEngines {
 public:
  virtual ~PhoneEngines() = default;
  virtual std::vector<DeviceEngineStatus> readings() const = 0;
  // Never fails.
  virtual Task<void> stop(std::string companion) = 0;
};

}  // namespace qv::shell::workers
