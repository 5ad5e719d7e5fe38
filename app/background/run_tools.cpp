/*
 * Cuts a turn's tool list down to what a delegated run may use, and can then give the turn's
 * device tools back.
 */
#include "app/background/run_tools.h"

namespace qv::background {

tools::ToolList tool_definitions_for_run(const tools::ToolList& list, bool read_only, bool connectors_allowed) {
  tools::ToolList run = list;
  run.entries.clear();
  for (const auto& entry : list.entries) {
    if (entry.traits.own_turn_only) continue;
    if (entry.traits.ability == extension::ToolAbility::connectors && !connectors_allowed) continue;
    if (read_only && !entry.traits.explores) continue;
    run.entries.push_back(entry);
  }
  run.bot_computer_id.reset();
  run.device_note.reset();
  return run;
}

void add_bot_device_tools(const tools::ToolList& turn, tools::ToolList& run) {
  bool added = false;
  for (const auto& entry : turn.entries) {
    if (entry.traits.ability != extension::ToolAbility::bot_computer) continue;
    // A named tool already in `run` is not added twice; nameless entries are not compared and
    // join.
    if (!entry.name.empty() && find_tool(run, entry.name) != nullptr) continue;
    run.entries.push_back(entry);
    added = true;
  }
  // The computer id and note follow only when a tool joined; otherwise `run` keeps its own.
  if (!added) return;
  run.bot_computer_id = turn.bot_computer_id;
  run.device_note = turn.device_note;
}

bool background_run_may_use_connectors(std::string_view agent, const std::optional<std::string>& routine_id,
                                       bool companion_mcp_tools) {
  if (agent == "explore") return false;
  // With `check:7` the answer is left to `companion_mcp_tools`; with `daily` it is false here.
  if (routine_id && !routine_id->starts_with("check:")) return false;
  return companion_mcp_tools;
}

}  // namespace qv::background
