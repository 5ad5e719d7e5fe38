/*
 * Builds two tool definitions, one for seeing and controlling a bot's desktop and one for running
 * commands on it. Both take their wording from the same per-system table, so the system they
 * describe agrees for a given runtime string. The desktop tool starts from the shared computer
 * tool and narrows its schema, while the terminal tool is written out from scratch.
 */
#include "app/computers/device_tools.h"

#include <fmt/format.h>

#include "app/bots/phone.h"
#include "app/computer_use/action.h"
#include "app/computers/runtimes.h"

namespace qv::computers {

namespace {

// The views point at string literals, so copies stay valid for the life of the program.
struct OsTexts {
  std::string_view system, key_hint, terminal;
};

OsTexts os_texts(std::string_view runtime) {
  // A runtime that maps to no known system falls back to Linux here, so callers need no error
  // path.
  switch (daytona_os_of(runtime).value_or(DaytonaOs::linux)) {
    case DaytonaOs::windows:
      return {"Windows", "Use key names such as Return, Escape, ctrl+l, super+r (super is the Windows key).",
              "Run a PowerShell command in this bot's isolated Windows computer"};
    case DaytonaOs::macos:
      return {"macOS", "Use key names such as Return, Escape, super+space (super is Command), super+c.",
              "Run a shell (zsh) command in this bot's isolated macOS computer"};
    case DaytonaOs::linux:
      break;
  }
  return {"Linux", "Use X11 key names such as Return, Escape, ctrl+l.",
          "Run a bash command in this bot's isolated Linux computer"};
}

}  // namespace

OrderedJson computer_vm_definition(std::string_view runtime) {
  const OsTexts t = os_texts(runtime);
  // A value of its own, so the edits below do not reach the shared definition.
  OrderedJson d = *computer_use::computer_tool_definition();
  d["name"] = "computer_vm";
  d["description"] = fmt::format(
      "See and control this bot's own isolated {} desktop, separate from the user's computer. Capture first and "
      "verify after actions. Coordinates use the screenshot's pixel dimensions. {} The user can pause you by taking "
      "control. For a password, click the first sign-in field and call sign_in with site: a floating form opens on "
      "the user's screen, they answer there, and the values are typed into the focused field without reaching you.",
      t.system, t.key_hint);
  OrderedJson& schema = d["input_schema"];
  // Collected apart because the source properties are still being iterated; they are replaced in
  // one move afterwards.
  OrderedJson kept = OrderedJson::object();
  for (auto& [name, property] : schema["properties"].items())
    if (bots::pointer_action_schema(name)) kept[name] = property;
  // Replaces the inherited list whole, so an action added to the shared tool stays out until it is
  // named here too.
  kept["action"]["enum"] = OrderedJson::array({"capture", "click", "double_click", "right_click", "middle_click",
                                               "drag", "scroll", "type", "key", "wait", "list_apps", "list_windows",
                                               "sign_in"});
  if (kept.contains("coordinate")) kept["coordinate"]["description"] = "[x, y] in pixels of the latest capture.";
  kept["site"] = {{"type", "string"},
                  {"description",
                   "sign_in only: the site you are signing in to, such as github.com. The user can correct it."}};
  schema["properties"] = std::move(kept);
  // Overwrites the inherited list, which could name a property the filter has dropped.
  schema["required"] = OrderedJson::array({"action"});
  return d;
}

OrderedJson computer_terminal_definition(std::string_view runtime) {
  OrderedJson d;
  d["name"] = "computer_terminal";
  d["description"] = fmt::format(
      "{}, starting in its workspace folder. This never runs on the user's computer. Output is capped at 48000 bytes "
      "and commands time out after 25 seconds. Files persist across sleep/wake.",
      os_texts(runtime).terminal);
  d["input_schema"] = {{"type", "object"},
                       {"properties", {{"command", {{"type", "string"}}}}},
                       {"required", OrderedJson::array({"command"})}};
  return d;
}

}  // namespace qv::computers
