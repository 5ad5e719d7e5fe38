#include "app/tools/definitions.h"
#include "app/tools/tool_list.h"

#include <gtest/gtest.h>

namespace qv::tools {
namespace {

OrderedJson named(std::string name) { return OrderedJson{{"name", std::move(name)}}; }

TEST(ToolList, UnusableOrRepeatedNamesNeverEnter) {
  ToolList list;
  list.add(named("a"), kind::web_search);
  list.add(OrderedJson{{"name", "a"}, {"description", "second"}}, kind::connector);
  list.add(named(""), kind::wiki);
  list.add(OrderedJson{{"name", 7}}, kind::wiki);
  list.add(OrderedJson{{"description", "no name"}}, kind::wiki);
  list.add(OrderedJson::array(), kind::wiki);
  list.add(named("b"), kind::wiki);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tool_kind_of(list, "a"), kind::web_search);
  EXPECT_FALSE(list.entries[0].definition.contains("description"));
  EXPECT_EQ(tool_kind_of(list, "A"), std::nullopt);
  EXPECT_EQ(tool_kind_of(list, "c"), std::nullopt);
}

TEST(ToolList, ExportForms) {
  ToolList list;
  OrderedJson full = OrderedJson::parse(R"({"name":"x","description":"d","input_schema":{"type":"object"}})");
  list.add(full, kind::guide);
  list.add(named("bare"), kind::guide);
  auto native = tool_definitions_json(list.entries, true);
  EXPECT_EQ(native.dump(), R"([{"name":"x","description":"d","input_schema":{"type":"object"}},{"name":"bare"}])");
  auto function = tool_definitions_json(list.entries, false);
  EXPECT_EQ(function.dump(),
            R"([{"type":"function","function":{"name":"x","description":"d","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"bare","description":null,"parameters":null}}])");
}

ToolDefinitionSources sources() {
  ToolDefinitionSources s;
  s.web = [] {
    return std::vector<OrderedJson>{
        OrderedJson::parse(R"({"name":"web_search","input_schema":{"type":"object","properties":{"query":{"type":"string"}}}})"),
        OrderedJson::parse(
            R"({"name":"web_fetch","input_schema":{"type":"object","properties":{"url":{"type":"string"},"credential_id":{"type":"string"},"auth":{"type":"string"}}}})"),
        named("web_other")};
  };
  s.computer_use = [] { return named("computer_use"); };
  s.coding = [] { return std::vector<OrderedJson>{named("terminal"), named("file_read")}; };
  s.secrets = [] { return secrets_tool_definition(); };
  s.guide = [] { return named("quonvelli_guide"); };
  s.routine = [] { return named("routine"); };
  s.approval_rules = [] { return named("approval_rules"); };
  return s;
}

TEST(ToolList, TurnCoreFollowsTheSwitches) {
  using V = std::vector<std::string>;
  const std::vector<OrderedJson> connectors = {named("connector_search"), named("web_search")};
  struct Case {
    ToolSwitches switches;
    V names;
  };
  const std::vector<Case> cases = {
      {{false, false, false, false},
       V{"web_search", "web_fetch", "update_plan", "tool_output_read", "quonvelli_guide", "subagent", "routine",
         "approval_rules"}},
      {{true, true, true, true},
       V{"web_search", "web_fetch", "computer_use", "terminal", "file_read", "secrets", "connector_search",
         "update_plan", "tool_output_read", "quonvelli_guide", "subagent", "routine", "approval_rules"}},
      {{false, true, false, false},
       V{"web_search", "web_fetch", "terminal", "file_read", "update_plan", "tool_output_read", "quonvelli_guide",
         "subagent", "routine", "approval_rules"}},
  };
  for (const auto& c : cases) {
    auto list = turn_tool_definitions(c.switches, connectors, sources());
    EXPECT_EQ(list.names(), c.names);
    // A connector named like a built-in is dropped; the built-in keeps its kind.
    EXPECT_EQ(tool_kind_of(list, "web_search"), kind::web_search);
    const auto& fetch = find_tool(list, "web_fetch")->definition["input_schema"]["properties"];
    EXPECT_EQ(fetch.contains("credential_id"), c.switches.vault);
    EXPECT_EQ(fetch.contains("auth"), c.switches.vault);
  }
  // Without a vault to open, neither `secrets` nor the saved-credential fields are offered,
  // whatever the switch says; so are the computer-use and coding tools without their builders.
  ToolDefinitionSources no_vault = sources();
  no_vault.secrets = nullptr;
  no_vault.computer_use = nullptr;
  no_vault.coding = nullptr;
  auto without = turn_tool_definitions({true, true, false, true}, connectors, no_vault);
  EXPECT_EQ(without.names(), (V{"web_search", "web_fetch", "update_plan", "tool_output_read", "quonvelli_guide",
                                "subagent", "routine", "approval_rules"}));
  const auto& fetch = find_tool(without, "web_fetch")->definition["input_schema"]["properties"];
  EXPECT_FALSE(fetch.contains("credential_id"));
  EXPECT_FALSE(fetch.contains("auth"));
  // Connectors on with an empty list add nothing; no source, nothing of it.
  auto bare = turn_tool_definitions({false, false, true, false}, {}, {});
  EXPECT_EQ(bare.names(), (V{"update_plan", "tool_output_read", "subagent"}));
}

TEST(ToolList, WrittenDefinitionsCarryTheirSchemas) {
  auto read = tool_output_read_tool_definition();
  EXPECT_EQ(read["input_schema"]["additionalProperties"], false);
  EXPECT_EQ(read["input_schema"]["properties"]["limit"]["maximum"], 16000);
  auto plan = update_plan_tool_definition();
  EXPECT_TRUE(plan["description"].get<std::string>().starts_with(
      "Create or update your task plan (a todo list) for this conversation."));
  EXPECT_EQ(plan["input_schema"]["properties"]["items"]["maxItems"], 20);
  auto agent = subagent_tool_definition();
  const std::string text = agent["description"];
  EXPECT_TRUE(text.starts_with("Spawn a specialized subagent in its own fresh conversation to work on one task."));
  EXPECT_NE(text.find("\nAvailable subagents:\n- general (General): Multi-step work"), std::string::npos);
  EXPECT_TRUE(text.ends_with("- explore (Explore): Read-only search and analysis across files and the web. Finds and "
                             "reads, never changes."));
  EXPECT_EQ(agent["input_schema"]["required"].dump(), R"(["agent","description","prompt"])");
  EXPECT_EQ(secrets_tool_definition()["input_schema"]["properties"]["action"]["enum"].dump(), R"(["list"])");
  ASSERT_NE(subagent_kind_lookup("explore"), nullptr);
  EXPECT_TRUE(subagent_kind_lookup("explore")->read_only);
  EXPECT_EQ(subagent_kind_lookup("Explore"), nullptr);
}

}  // namespace
}  // namespace qv::tools
