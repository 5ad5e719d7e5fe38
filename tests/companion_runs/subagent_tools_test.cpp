// The tools a subagent's child run keeps from its parent's list, by what each tool declares.
#include "app/companion_runs/subagent_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tools/definitions.h"

namespace qv::companion_runs {
namespace {

// The list stands in for a parent run's tools. Most entries take their traits from the app's own
// trait functions, so a change to what those declare shows up in the kept names below. The two
// reads pass explores in, while file_write passes empty traits.
tools::ToolList parent_tools() {
  extension::ToolTraits explores;  // as the coding tools' reads declare it
  explores.explores = true;
  struct Listed {
    std::string name;
    extension::ToolTraits traits;
  };
  const std::vector<Listed> listed = {
      {"web_search", tools::web_search_tool_traits()},
      {"file_read", tools::coding_tool_traits(explores)},
      {"grep", tools::coding_tool_traits(explores)},
      {"file_write", tools::coding_tool_traits({})},
      {"connector_call", tools::connector_tool_traits()},
      {"quonvelli_guide", tools::guide_tool_traits()},
      {"subagent", tools::subagent_tool_traits()},
      {"remember", extension::own_turn_traits(extension::ToolAbility::notes)},
  };
  tools::ToolList list;
  for (const auto& [name, traits] : listed) list.add(OrderedJson{{"name", name}}, traits);
  return list;
}

// The first case sets read_only and connectors together and still loses connector_call, so
// read_only outweighs connectors. file_write goes with it because it does not declare explores.
// The remember and subagent tools are missing from all three expected lists.
TEST(SubagentRunTools, AReadOnlyChildKeepsWhatExploresAndNoChildAnotherSubagent) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    bool read_only;
    bool connectors;
    V kept;
  } cases[] = {
      {"read-only", true, true, V{"web_search", "file_read", "grep", "quonvelli_guide"}},
      {"general", false, false, V{"web_search", "file_read", "grep", "file_write", "quonvelli_guide"}},
      {"general with connectors", false, true,
       V{"web_search", "file_read", "grep", "file_write", "connector_call", "quonvelli_guide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are compared as a whole vector, so the parent's order must survive the filtering
    // too.
    EXPECT_EQ(subagent_run_tools(parent_tools(), c.read_only, c.connectors).names(), c.kept);
  }
}

}  // namespace
}  // namespace qv::companion_runs
