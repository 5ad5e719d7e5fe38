#pragma once
// The resource snapshot: the program's own process and everything it started, each with
// its kind and role, CPU share, memory and age, plus the machine's processor count and
// memory. A snapshot only reads the system.
//
// Two process-wide tables make snapshots cheaper and give them a CPU baseline: the CPU
// sample of the last snapshot and the command lines of the processes in its tree, both
// keyed by process life (pid and start time). Lock order: baseline, then command lines.
//
// Thread safety: every function may be called from any thread; two snapshots never
// interleave their use of the tables (the second waits for the first).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/platform/process_snapshot.h"

namespace qv::shell::resources {

// ---- classification ----

struct ClassifyInput {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string name;          // executable file name, with any extension
  std::string command_line;  // empty when unreadable
};

struct ProcessClass {
  std::string kind;  // "core", "interface", "browser", "agent", "tool" or "helper"
  std::string role;  // what it does within its kind; may be empty
  bool operator==(const ProcessClass&) const = default;
};

// Kind and role of every process of the tree (same order as `tree`), which needs the whole
// tree: a bot browser marks its entire branch below the program.
std::vector<ProcessClass> classify_processes(const std::vector<ClassifyInput>& tree, std::uint32_t own_pid);

// The text after the first occurrence of `name` ("--type=") up to a space or double quote;
// none when the switch does not occur. The value may be empty.
std::optional<std::string_view> switch_value(std::string_view command_line, std::string_view name);

// ---- snapshot ----

struct ProcessUsage {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string name;  // executable name without its trailing ".exe"s
  std::string kind;
  std::string role;
  std::optional<float> cpu;        // percent of the whole machine since the last snapshot
  std::uint64_t private_bytes = 0;
  std::uint64_t working_set = 0;
  std::uint64_t age_ms = 0;
};

struct ResourceSnapshot {
  std::uint64_t cores = 1;
  std::uint64_t host_total = 0;
  std::uint64_t host_available = 0;
  std::vector<ProcessUsage> processes;  // own process first, then breadth-first
};

// {"cores", "hostTotal", "hostAvailable", "processes": [{"pid", "parent", "name", "kind",
// "role", "cpu" (only when present), "privateBytes", "workingSet", "ageMs"}]}.
OrderedJson resource_snapshot_json(const ResourceSnapshot& snapshot);

// Where a snapshot reads from; the defaults are the running system.
struct SnapshotSource {
  std::filesystem::path proc_root = platform::default_proc_root();
  std::uint32_t own_pid = 0;              // 0: this process
  std::optional<std::uint64_t> cores;     // unset: the processors online
  const TimeSource* time = &system_time();  // the CPU shares' interval and the ages
};

// The two tables between snapshots. The resource commands keep one in their managed state;
// tests make their own.
class SnapshotTables {
 public:
  struct Baseline {
    std::map<platform::ProcessIdentity, std::uint64_t> cpu_time_ns;
    std::chrono::steady_clock::time_point taken;
  };

 private:
  friend Result<ResourceSnapshot> take_resource_snapshot(const SnapshotSource&, SnapshotTables&);
  qv::Mutex baseline_mu_;
  std::optional<Baseline> baseline_ GUARDED_BY(baseline_mu_);
  qv::Mutex lines_mu_;
  std::map<platform::ProcessIdentity, std::string> command_lines_ GUARDED_BY(lines_mu_);
};

// Fails only when the process list cannot be read at all. Blocks for the whole reading:
// run it on the blocking pool.
Result<ResourceSnapshot> take_resource_snapshot(const SnapshotSource& source, SnapshotTables& tables);

}  // namespace qv::shell::resources
