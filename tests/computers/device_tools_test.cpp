// The two computer tools as a turn is offered them, worded for the computer's system.
#include <gtest/gtest.h>

#include "app/computers/device_tools.h"

namespace qv::computers {
namespace {

TEST(DeviceTools, NameTheSystemOfTheRuntime) {
  struct Case {
    // `hint` is a whole sentence with its own full stop, while `terminal` stops before the comma
    // that the check below adds.
    std::string runtime, system, hint, terminal;
  };
  const std::string linux_hint = "Use X11 key names such as Return, Escape, ctrl+l.";
  const std::string bash = "Run a bash command in this bot's isolated Linux computer";
  const std::vector<Case> cases = {
      {"docker", "Linux", linux_hint, bash},
      {"podman", "Linux", linux_hint, bash},
      {"instabox", "Linux", linux_hint, bash},
      {"daytona-linux", "Linux", linux_hint, bash},
      {"daytona-windows", "Windows", "Use key names such as Return, Escape, ctrl+l, super+r (super is the Windows key).",
       "Run a PowerShell command in this bot's isolated Windows computer"},
      {"daytona-macos", "macOS", "Use key names such as Return, Escape, super+space (super is Command), super+c.",
       "Run a shell (zsh) command in this bot's isolated macOS computer"},
  };
  for (const auto& c : cases) {
    // Failed EXPECTs don't stop the loop, so the trace tells which runtime a failure belongs to.
    SCOPED_TRACE(c.runtime);
    const std::string vm = computer_vm_definition(c.runtime)["description"];
    EXPECT_TRUE(vm.starts_with("See and control this bot's own isolated " + c.system + " desktop,")) << vm;
    // The text on both sides pins the hint as a complete sentence in its place: for docker, ". Use
    // X11 key names such as Return, Escape, ctrl+l. The user can pause you".
    EXPECT_NE(vm.find(". " + c.hint + " The user can pause you"), std::string::npos) << vm;
    const std::string terminal = computer_terminal_definition(c.runtime)["description"];
    EXPECT_TRUE(terminal.starts_with(c.terminal + ", starting in its workspace folder.")) << terminal;
  }
}

TEST(DeviceTools, KeepOnlyTheDesktopPropertiesOfComputerUse) {
  const OrderedJson vm = computer_vm_definition("docker");
  EXPECT_EQ(vm["name"], "computer_vm");
  std::vector<std::string> names;
  // Names are gathered in the order the JSON object yields them, so the comparison below fails on
  // a reordered property as well as on a missing or extra one.
  for (const auto& [name, _] : vm["input_schema"]["properties"].items()) names.push_back(name);
  // In computer_use's own order, with `site` last.
  EXPECT_EQ(names, (std::vector<std::string>{"action", "coordinate", "to", "text", "keys", "button", "direction",
                                             "amount", "duration", "site"}));
  const auto& p = vm["input_schema"]["properties"];
  // The count and the last entry are all that is pinned here; renaming an action in the middle
  // would still pass.
  EXPECT_EQ(p["action"]["enum"].size(), 13u);
  EXPECT_EQ(p["action"]["enum"].back(), "sign_in");
  EXPECT_EQ(p["action"]["type"], "string");
  EXPECT_EQ(p["coordinate"]["description"], "[x, y] in pixels of the latest capture.");
  // Searches the property's whole serialized text, so "left" may sit at any depth.
  EXPECT_NE(p["direction"].dump().find("left"), std::string::npos) << "the schema keeps computer_use's directions";
  EXPECT_EQ(vm["input_schema"]["required"].dump(), R"(["action"])");
  const OrderedJson terminal = computer_terminal_definition("podman");
  // Comparing the compact dump makes key order and any added key, such as a description on
  // `command`, count as a difference.
  EXPECT_EQ(terminal["input_schema"].dump(),
            R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})");
}

}  // namespace
}  // namespace qv::computers
