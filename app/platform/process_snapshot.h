#pragma once
// What the system says about running processes, read from /proc. A reading changes
// nothing; a process that ends while it is read is left out.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/result.h"

namespace qv::platform {

// One process life: a pid the kernel hands out again later comes with another start time.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  auto operator<=>(const ProcessIdentity&) const = default;
};

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t start_ticks = 0;    // clock ticks after boot (field 22 of /proc/{pid}/stat)
  std::int64_t start_unix_ms = 0;   // the same instant on the wall clock (to the boot second)
  std::string name;                 // file name of the executable; the kernel's short name when unreadable
  std::uint64_t cpu_time_ns = 0;    // user plus system time
  std::uint64_t resident_bytes = 0; // resident set (the working set)
  std::uint64_t private_bytes = 0;  // resident pages not shared with a file or another mapping
  std::string command_line;         // arguments joined by spaces; empty when unreadable or not asked for
  ProcessIdentity identity() const { return {pid, start_ticks}; }
};

enum class CommandLines { read, skip };

// Every reading below comes from /proc; each also has a form that reads another folder laid
// out like it (`proc_root`), so tests can describe a process tree in files.
inline const std::filesystem::path& default_proc_root() {
  static const std::filesystem::path root = "/proc";
  return root;
}

// Every process this user may see. Fails only when /proc cannot be listed.
Result<std::vector<ProcessRecord>> list_processes(CommandLines command_lines = CommandLines::read);
Result<std::vector<ProcessRecord>> list_processes(const std::filesystem::path& proc_root, CommandLines command_lines);

// One process, or nullopt when there is none with this pid.
std::optional<ProcessRecord> read_process(std::uint32_t pid, CommandLines command_lines = CommandLines::read);

// The command line of `pid`, arguments joined by spaces; empty when unreadable, empty,
// or longer than kCommandLineLimit.
inline constexpr std::size_t kCommandLineLimit = 1024 * 1024;
std::string read_command_line(std::uint32_t pid);
std::string read_command_line(const std::filesystem::path& proc_root, std::uint32_t pid);

struct HostResources {
  std::uint64_t cores = 1;            // logical processors online, at least 1
  std::uint64_t total_bytes = 0;      // physical memory; 0 when unreadable
  std::uint64_t available_bytes = 0;  // memory available without swapping; 0 when unreadable
};
HostResources read_host_resources();
HostResources read_host_resources(const std::filesystem::path& proc_root);  // cores from the running system

}  // namespace qv::platform
