// The tools a delegated run keeps, by the traits of each tool and the run's read-only and
// connector switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/background/run_tools.h"
#include "app/tools/definitions.h"

namespace qv::background {
namespace {

// Every tool with the traits its owner declares.
tools::ToolList every_tool() {
  using A = extension::ToolAbility;
  const auto own = [](A ability = A::none) { return extension::own_turn_traits(ability); };
  extension::ToolTraits explores;  // as the coding tools' reads declare it
  explores.explores = true;
  extension::ToolTraits writes;
  writes.edits = extension::FileEdit::whole_file;
  // Starts as a copy of the exploring traits, so a read-only run keeps this tool, and then adds
  // the skills ability.
  extension::ToolTraits skill_read = explores;
  skill_read.ability = A::skills;
  const auto bot = tools::bot_device_tool_traits();
  const auto coding = tools::coding_tool_traits;
  // The order matters: the filtered names are compared as lists, so the expected sets below follow
  // this order. Entries with {} have default traits and stand for tools that declare nothing
  // special, which a normal run keeps.
  const std::vector<std::pair<std::string, extension::ToolTraits>> named = {
      {"web_search", tools::web_search_tool_traits()},
      {"web_fetch", tools::web_fetch_tool_traits()},
      {"computer_use", tools::computer_use_tool_traits()},
      {"computer_vm", bot},
      {"computer_browser", bot},
      {"file_read", coding(explores)},
      {"file_search", coding(explores)},
      {"file_write", coding(writes)},
      {"grep", coding(explores)},
      {"terminal", coding({})},
      {"delegate", coding({})},
      {"secrets", tools::secrets_tool_traits()},
      {"connector_call", tools::connector_tool_traits()},
      {"skill_read", skill_read},
      {"skill_workshop", own(A::skill_edit)},
      {"update_plan", {}},
      {"subagent", tools::subagent_tool_traits()},
      {"routine", own()},
      {"approval_rules", own(A::approval_rules)},
      {"react_to_message", own()},
      {"send_message", own()},
      {"send_gif", own()},
      {"weather_forecast", own()},
      {"propose_page", own()},
      {"shared_memory_search", own(A::memory)},
      {"tool_output_read", tools::tool_output_read_tool_traits()},
      {"quonvelli_guide", tools::guide_tool_traits()},
      {"remember", own(A::notes)},
      {"task_control", own(A::notes)},
      {"wiki", own(A::notes)},
      {"check_back", own()},
      {"message_companion", own(A::companions)},
      {"message_contacts", {}},
      {"future_tool", {}}};
  tools::ToolList list;
  // Each definition is just a name, with the traits passed beside it. A tool such as future_tool,
  // with default traits, shows what happens to one the filter has no special case for.
  for (const auto& [name, traits] : named) list.add(OrderedJson{{"name", name}}, traits);
  // These fields are not tools but travel with the list. A delegated run must lose the computer
  // and its note, yet keep the skills and the count of oversized ones.
  list.bot_computer_id = "quon-pc";
  list.device_note = "The bot computer is on.";
  list.skill_entries = {OrderedJson{{"id", "s1"}, {"name", "Notes"}, {"description", "Keeps notes."}}};
  list.oversized_skills = 1;
  return list;
}

TEST(DelegatedRunTools, EachRunKeepsOnlyTheToolsItMayUseUnattended) {
  // A coding tool that explores is kept by a read-only run, whatever its name.
  const std::vector<std::string> read_only_set = {"web_search", "web_fetch", "file_read", "file_search", "grep",
                                                  "skill_read", "quonvelli_guide"};
  // Compared with the full list, this drops the tools tied to the companion's own turn, the
  // devices, the secrets, the subagent tool and the connector. It keeps file_write and terminal,
  // which a read-only run loses.
  const std::vector<std::string> normal_set = {"web_search", "web_fetch",        "file_read",       "file_search",
                                               "file_write", "grep",             "terminal",         "delegate",        "skill_read",
                                               "update_plan", "tool_output_read", "quonvelli_guide", "message_contacts",
                                               "future_tool"};
  std::vector<std::string> with_connectors = normal_set;
  // Index 8 is skill_read, so the connector lands between it and delegate, where every_tool() has
  // it once secrets is gone.
  with_connectors.insert(with_connectors.begin() + 8, "connector_call");
  struct Case {
    bool read_only;
    bool connectors;
    std::vector<std::string> kept;
  };
  // The connector switch changes nothing for a read-only run: both of its cases expect the same
  // set.
  for (const Case& c : {Case{true, false, read_only_set}, Case{true, true, read_only_set},
                        Case{false, false, normal_set}, Case{false, true, with_connectors}}) {
    SCOPED_TRACE(testing::Message() << "read-only " << c.read_only << ", connectors " << c.connectors);
    const tools::ToolList run = tool_definitions_for_run(every_tool(), c.read_only, c.connectors);
    EXPECT_EQ(run.names(), c.kept);
    EXPECT_FALSE(run.bot_computer_id);
    EXPECT_FALSE(run.device_note);
    // The turn's skills go with the run, so the `skill_read` it keeps finds them.
    EXPECT_EQ(run.skill_entries, every_tool().skill_entries);
    EXPECT_EQ(run.oversized_skills, 1u);
  }
}

// A background run that does more than read gets the bot's own devices back, once, with the
// computer they drive and their note; a list without devices gains nothing.
TEST(DelegatedRunTools, AGeneralRunDrivesTheCompanionsOwnDevices) {
  // The turn's list is kept beside the run's, because filtering takes the devices out of the run
  // and add_bot_device_tools has to find them in the turn.
  const tools::ToolList turn = every_tool();
  tools::ToolList run = tool_definitions_for_run(turn, false, false);
  add_bot_device_tools(turn, run);
  // The second call is deliberate: adding the devices again must not list them twice.
  add_bot_device_tools(turn, run);
  const auto names = run.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "computer_vm"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "computer_browser"), 1);
  // The device tools come back by their traits as the bot's own, and computer_use, with different
  // traits, is not among them.
  EXPECT_EQ(std::count(names.begin(), names.end(), "computer_use"), 0) << "the person's desktop stays out";
  EXPECT_EQ(run.bot_computer_id, "quon-pc");
  EXPECT_EQ(run.device_note, "The bot computer is on.");

  // A turn without device tools has nothing to hand back, so the run keeps its single tool and
  // gets no computer id.
  tools::ToolList bare;
  bare.add(OrderedJson{{"name", "web_search"}}, tools::web_search_tool_traits());
  tools::ToolList plain = tool_definitions_for_run(bare, false, false);
  add_bot_device_tools(bare, plain);
  EXPECT_EQ(plain.names(), std::vector<std::string>{"web_search"});
  EXPECT_FALSE(plain.bot_computer_id);
}

TEST(DelegatedRunTools, ConnectorsComeBackOnlyForATaskThatMayUseThem) {
  struct Case {
    std::string agent;
    std::optional<std::string> routine;
    bool mcp_tools;
    bool allowed;
  };
  // All conditions must hold: the agent is general, the connector tools are on, and the task is
  // not a routine's. A value such as "check:42" sits in the same field as a routine's id but does
  // not bar the connectors, while "r-daily" does.
  for (const Case& c : {Case{"general", std::nullopt, true, true}, Case{"general", std::nullopt, false, false},
                        Case{"explore", std::nullopt, true, false}, Case{"general", "r-daily", true, false},
                        Case{"general", "check:42", true, true}}) {
    SCOPED_TRACE(c.agent + " " + c.routine.value_or("-"));
    EXPECT_EQ(background_run_may_use_connectors(c.agent, c.routine, c.mcp_tools), c.allowed);
  }
}

}  // namespace
}  // namespace qv::background
