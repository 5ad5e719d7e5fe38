#pragma once
// What a tool needs of the companion's abilities. A channel that switches an ability off,
// or a turn that may not reach the other companions, withholds every tool that needs it.
// Kept apart from the tool traits so that the records carrying a withheld list stay light.

#include <cstdint>

namespace qv::extension {

enum class ToolAbility : std::uint8_t {
  none,            // always offered where the family offers it
  web,             // the web search and page fetch
  computer,        // this computer's desktop
  bot_computer,    // the bot's own computer, phone and browser
  coding,          // files, the terminal and the coding tools
  connectors,      // the tools of connected outside apps
  skills,          // reading the companion's skills
  skill_edit,      // writing the companion's skills
  background,      // handing work to a subagent
  approval_rules,  // changing the approval rules
  memory,          // the shared harness memory
  notes,           // the lasting notes, background tasks and the wiki
  companions,      // talking to the other companions
};

}  // namespace qv::extension
