#pragma once
// The coding agents ("harnesses") that the hook program can be installed into, the command
// line each hook entry runs, and the installation status read from the agents' settings
// files in the home folder. Installing and removing entries live with the hook settings
// editor; this is the read side that `boot` and the settings window show.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::coding {

struct HarnessEvent {
  std::string_view name;
  unsigned timeout_secs = 10;
};

struct HookHarness {
  std::string_view id;
  std::string_view label;
  std::string_view settings_file;  // relative to the home folder, "/" separators
  std::vector<HarnessEvent> events;
  std::string_view note;
  bool flat = false;      // entries are flat objects rather than groups
  bool approval = false;  // has a permission event that the island can answer
};

// claude, cursor, codex.
const std::vector<HookHarness>& hook_harnesses();
// The row with exactly this id; any other id gives the claude row.
const HookHarness& find_hook_harness(std::string_view id);

// The hook program: the local folder / "bin" / "quonvelli-hook". Not checked to exist.
std::filesystem::path hook_exe_path();
// The user's home folder ($HOME, or "." when unset) joined with a "/"-separated path.
std::filesystem::path home_path(std::string_view relative);

// The command line of the program's entry for one event of a harness.
std::string harness_hook_command(const HookHarness& harness, std::string_view event);
// True when a hook command line runs the hook program or a file of the earlier hook program
// ("QuonHook/qh-hook", ".claude/quonvelli/qh-hook"): installing and removing take those out.
bool runs_hook_program(std::string_view command);
// True when the entry runs the hook program (or the earlier product's hook files).
bool is_own_hook_entry(const Json& entry, bool flat);

struct HarnessHookStatus {
  bool installed = false;
  std::filesystem::path settings_path;
  std::filesystem::path hook_path;
  bool hook_ready = false;
  bool approval = false;
  bool ready = false;
  bool approval_ready = false;
  std::vector<std::string> missing_events;
  bool disabled = false;
  std::optional<std::string> config_error;
  std::string note;
};

// Never fails: a missing file reads as an empty object, a broken one sets `config_error`.
HarnessHookStatus harness_hook_status(const HookHarness& harness);
OrderedJson harness_hook_status_json(const HarnessHookStatus& status);

// A coding agent's settings file parsed, its byte-order mark removed, or the sentence saying
// why it cannot be read.
Result<Json> read_agent_settings_file(const std::filesystem::path& path);
// True when a "statusLine" value is the program's own status line command.
bool is_own_statusline_command(const Json& status_line);

// {id, label, installed, ready, approvalReady} for each harness, in table order.
OrderedJson hook_harness_entries();

}  // namespace qv::coding
