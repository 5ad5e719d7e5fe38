#include "app/background/run_tools.h"

namespace qv::background {

namespace {

bool always_removed(tools::ToolKind kind) {
  namespace k = tools::kind;
  switch (kind) {
    case k::computer_use: case k::bot_device: case k::secrets: case k::skill_workshop:
      return true;
    default:
      return (kind >= k::subagent && kind <= k::shared_memory) || (kind >= k::remember && kind <= k::message_companion);
  }
}

}  // namespace

tools::ToolList tool_definitions_for_run(const tools::ToolList& list, bool read_only, bool connectors_allowed) {
  tools::ToolList run = list;
  run.entries.clear();
  for (const auto& entry : list.entries) {
    if (always_removed(entry.kind)) continue;
    if (entry.kind == tools::kind::connector && !connectors_allowed) continue;
    if (read_only && !entry.traits.explores) continue;
    run.entries.push_back(entry);
  }
  run.bot_computer_id.reset();
  run.device_note.reset();
  return run;
}

bool background_run_may_use_connectors(std::string_view agent, const std::optional<std::string>& routine_id,
                                       bool companion_mcp_tools) {
  if (agent == "explore") return false;
  if (routine_id && !routine_id->starts_with("check:")) return false;
  return companion_mcp_tools;
}

}  // namespace qv::background
