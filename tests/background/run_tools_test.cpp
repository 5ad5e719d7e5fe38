// The tools a delegated run keeps, by the kind of each tool and the run's read-only and
// connector switches.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/background/run_tools.h"

namespace qv::background {
namespace {

tools::ToolList every_kind() {
  const std::vector<std::pair<std::string, tools::ToolKind>> named = {
      {"web_search", 0},       {"web_fetch", 1},          {"computer_use", 2},       {"computer_vm", 3},
      {"computer_browser", 3}, {"file_read", 4},          {"file_search", 4},        {"file_write", 4},      {"grep", 4},
      {"terminal", 4},         {"delegate", 4},           {"secrets", 5},            {"connector_call", 6},
      {"skill_read", 7},       {"skill_workshop", 8},     {"update_plan", 9},        {"subagent", 10},
      {"routine", 11},         {"approval_rules", 12},    {"react_to_message", 13},  {"send_message", 14},
      {"send_gif", 15},        {"weather_forecast", 16},  {"propose_page", 17},      {"shared_memory_search", 18},
      {"tool_output_read", 19}, {"quonvelli_guide", 20},  {"remember", 21},          {"task_control", 22},
      {"wiki", 23},            {"check_back", 24},        {"message_companion", 25}, {"message_contacts", 26},
      {"future_tool", 27}};
  // The tools that explore declare it, as their owners do: the web tools, the skill reader,
  // the guide and the coding tools' reads.
  const std::set<std::string> explore = {"web_search", "web_fetch", "file_read", "file_search", "skill_read",
                                         "quonvelli_guide", "grep"};
  extension::ToolTraits explores;
  explores.explores = true;
  tools::ToolList list;
  for (const auto& [name, kind] : named)
    list.add(OrderedJson{{"name", name}}, kind, explore.contains(name) ? explores : extension::ToolTraits{});
  list.bot_computer_id = "quon-pc";
  list.device_note = "The bot computer is on.";
  return list;
}

TEST(DelegatedRunTools, EachRunKeepsOnlyTheToolsItMayUseUnattended) {
  // A coding tool that explores is kept by a read-only run, whatever its name.
  const std::vector<std::string> read_only_set = {"web_search", "web_fetch", "file_read", "file_search", "grep",
                                                  "skill_read", "quonvelli_guide"};
  const std::vector<std::string> normal_set = {"web_search", "web_fetch",        "file_read",       "file_search",
                                               "file_write", "grep",             "terminal",         "delegate",        "skill_read",
                                               "update_plan", "tool_output_read", "quonvelli_guide", "message_contacts",
                                               "future_tool"};
  std::vector<std::string> with_connectors = normal_set;
  with_connectors.insert(with_connectors.begin() + 8, "connector_call");
  struct Case {
    bool read_only;
    bool connectors;
    std::vector<std::string> kept;
  };
  for (const Case& c : {Case{true, false, read_only_set}, Case{true, true, read_only_set},
                        Case{false, false, normal_set}, Case{false, true, with_connectors}}) {
    SCOPED_TRACE(testing::Message() << "read-only " << c.read_only << ", connectors " << c.connectors);
    const tools::ToolList run = tool_definitions_for_run(every_kind(), c.read_only, c.connectors);
    EXPECT_EQ(run.names(), c.kept);
    EXPECT_FALSE(run.bot_computer_id);
    EXPECT_FALSE(run.device_note);
  }
}

TEST(DelegatedRunTools, ConnectorsComeBackOnlyForATaskThatMayUseThem) {
  struct Case {
    std::string agent;
    std::optional<std::string> routine;
    bool mcp_tools;
    bool allowed;
  };
  for (const Case& c : {Case{"general", std::nullopt, true, true}, Case{"general", std::nullopt, false, false},
                        Case{"explore", std::nullopt, true, false}, Case{"general", "r-daily", true, false},
                        Case{"general", "check:42", true, true}}) {
    SCOPED_TRACE(c.agent + " " + c.routine.value_or("-"));
    EXPECT_EQ(background_run_may_use_connectors(c.agent, c.routine, c.mcp_tools), c.allowed);
  }
}

}  // namespace
}  // namespace qv::background
