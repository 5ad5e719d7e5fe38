#pragma once
// Turns one coding agent's hook event, in any dialect the program knows (claude, codex,
// cursor and the names of other agents), into the single dialect the desktop program reads:
// canonical event names, one key per datum, the tool input as an object, the terminal the
// agent runs in, long strings clipped. Also decides whether an AskUserQuestion call is a
// question for the island.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/src/main/json_io.h"

namespace qv::hook {

// Hook-mode arguments, in any order, all optional.
struct HookArgs {
  std::string agent;    // --agent ID
  std::string harness;  // --harness ID, as given
  bool ask = false;     // --ask
  std::string event;    // the first non-empty other argument
};
// `argv` includes the program path, which is never the event name.
HookArgs parse_hook_args(const std::vector<std::string>& argv);

// The two received event names whose run ends with exit status 1.
bool exits_with_status_one(std::string_view name);

struct NormalisedHookEvent {
  std::string request_line;  // compact JSON and one line feed
  std::string event_name;
  std::string base_event_name;        // before a question became "PermissionRequest"
  std::optional<Json> questions;      // the AskUserQuestion tool input of a question
  std::uint32_t exit_status = 0;
  bool companion_run = false;
  std::optional<Json> permission_suggestions;  // a non-empty array, kept for "always"

  bool permission_wait() const { return event_name == "PermissionRequest" && !companion_run; }
  bool prompt_wait() const { return event_name == "UserPromptSubmit" && !companion_run; }
};

// Nothing when the input is empty, not one JSON object, or an AskUserQuestion call that
// cannot be a question. Reads the terminal variables and the current folder.
std::optional<NormalisedHookEvent> read_hook_event(std::string_view input, const std::vector<std::string>& argv);

}  // namespace qv::hook
