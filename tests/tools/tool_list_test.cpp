#include "app/tools/definitions.h"
#include "app/tools/core_families.h"
#include "app/tools/tool_list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv::tools {
namespace {

OrderedJson named(std::string name) { return OrderedJson{{"name", std::move(name)}}; }

TEST(ToolList, UnusableOrRepeatedNamesNeverEnter) {
  ToolList list;
  list.add(named("a"), web_search_tool_traits());
  list.add(OrderedJson{{"name", "a"}, {"description", "second"}}, connector_tool_traits());
  list.add(named(""));
  list.add(OrderedJson{{"name", 7}});
  list.add(OrderedJson{{"description", "no name"}});
  list.add(OrderedJson::array());
  list.add(named("b"));
  // A braced definition is the object it reads as, not a list of its texts.
  list.add({{"name", "braced"}});
  EXPECT_EQ(list.names(), (std::vector<std::string>{"a", "b", "braced"}));
  list.remove_named("braced");
  EXPECT_EQ(tool_traits_of(&list, "a"), web_search_tool_traits());
  EXPECT_FALSE(list.entries[0].definition->contains("description"));
  EXPECT_EQ(find_tool(list, "A"), nullptr);
  EXPECT_EQ(find_tool(list, "c"), nullptr);
  // Taking an ability away takes exactly the tools that need it.
  list.remove_needing(extension::ToolAbility::connectors);
  list.remove_needing(extension::ToolAbility::none);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"a", "b"}));
  list.remove_needing(extension::ToolAbility::web);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"b"}));

  // Entries copied into another list, or made elsewhere without their name kept, are still
  // found by name and still keep a second of that name out.
  ToolList copied;
  copied.entries = list.entries;
  copied.entries.push_back(ToolEntry{named("made"), connector_tool_traits()});
  copied.add(named("b"), connector_tool_traits());
  copied.add(named("made"));
  copied.add(named("new"));
  EXPECT_EQ(copied.names(), (std::vector<std::string>{"b", "made", "new"}));
  EXPECT_EQ(tool_traits_of(&copied, "b"), tool_traits_of(&list, "b")) << "the first one listed wins";
  EXPECT_EQ(tool_traits_of(&copied, "made"), connector_tool_traits());
  EXPECT_NE(find_tool(copied, "new"), nullptr);
  EXPECT_EQ(find_tool(copied, "ne"), nullptr);
}

TEST(ToolList, ExportForms) {
  ToolList list;
  OrderedJson full = OrderedJson::parse(R"({"name":"x","description":"d","input_schema":{"type":"object"}})");
  list.add(full);
  list.add(named("bare"));
  auto native = tool_definitions_json(list.entries, true);
  EXPECT_EQ(native.dump(), R"([{"name":"x","description":"d","input_schema":{"type":"object"}},{"name":"bare"}])");
  auto function = tool_definitions_json(list.entries, false);
  EXPECT_EQ(function.dump(),
            R"([{"type":"function","function":{"name":"x","description":"d","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"bare","description":null,"parameters":null}}])");
}

// A family that offers the named tools with the given traits at its place, and answers each
// call with its own name.
class Offering final : public extension::ToolFamily {
 public:
  Offering(std::string name, std::vector<std::string> tools, extension::ToolTraits traits = {},
           extension::OfferPlace place = extension::OfferPlace::core)
      : name_(std::move(name)), tools_(std::move(tools)), traits_(traits), place_(place) {}
  std::string_view name() const override { return name_; }
  extension::OfferPlace place() const override { return place_; }
  void offer(ToolList& list, const extension::TurnOffer&) const override {
    for (const auto& tool : tools_) list.add(named(tool), traits_, this);
  }
  Task<ToolResult> execute(const ToolCallInput&) const override { co_return ToolResult{name_, std::nullopt}; }

 private:
  std::string name_;
  std::vector<std::string> tools_;
  extension::ToolTraits traits_;
  extension::OfferPlace place_;
};

// The common core's families as the program has them, installed out of list order: their
// places put them in order.
std::shared_ptr<const extension::ToolFamilies> installed_families() {
  using P = extension::OfferPlace;
  using V = std::vector<std::string>;
  auto families = std::make_shared<extension::ToolFamilies>();
  EXPECT_TRUE(families->add(std::make_unique<Offering>("rules", V{"approval_rules"}, extension::ToolTraits{}, P::rules)));
  EXPECT_TRUE(families->add(std::make_unique<Offering>("routines", V{"routine"})));
  EXPECT_TRUE(families->add(std::make_unique<Offering>("subagent", V{"subagent"}, extension::ToolTraits{}, P::delegation)));
  EXPECT_TRUE(families->add(std::make_unique<Offering>("output", V{"tool_output_read"}, extension::ToolTraits{}, P::reading)));
  EXPECT_TRUE(families->add(std::make_unique<Offering>("guide", V{"quonvelli_guide"}, extension::ToolTraits{}, P::reading)));
  EXPECT_TRUE(families->add(std::make_unique<Offering>("plan", V{"update_plan"}, extension::ToolTraits{}, P::plan)));
  // A family of a later place is not part of the common core.
  EXPECT_TRUE(families->add(std::make_unique<Offering>("wiki", V{"wiki"}, extension::ToolTraits{}, P::notes)));
  return families;
}

TEST(ToolFamilies, InstallOnceAndOfferInInstallOrder) {
  extension::ToolTraits shown;
  shown.visible_to_person = true;
  extension::ToolFamilies families;
  ASSERT_TRUE(families.add(std::make_unique<Offering>("b", std::vector<std::string>{"b1", "b2"}, shown)));
  ASSERT_TRUE(families.add(std::make_unique<Offering>("a", std::vector<std::string>{"a1", "b1"})));
  ASSERT_TRUE(families.add(
      std::make_unique<Offering>("later", std::vector<std::string>{"l1"}, extension::ToolTraits{}, extension::OfferPlace::lasting)));
  struct Refused {
    const char* name;
    std::unique_ptr<extension::ToolFamily> family;
    const char* sentence;
  };
  Refused refused[] = {
      {"a name twice", std::make_unique<Offering>("b", std::vector<std::string>{"c"}), "The tool family b is installed twice."},
      {"nothing", nullptr, "A tool family was installed empty."},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto added = families.add(std::move(r.family));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, r.sentence);
  }
  ToolList list;
  families.offer(list, {}, extension::OfferPlace::core);
  // The first family to offer a name keeps it, with its traits and as its runner.
  EXPECT_EQ(list.names(), (std::vector<std::string>{"b1", "b2", "a1"}));
  // A family offers only where its place comes in the list.
  ToolList elsewhere;
  families.offer(elsewhere, {}, extension::OfferPlace::shown);
  EXPECT_EQ(elsewhere.names(), std::vector<std::string>{});
  families.offer(list, {}, extension::OfferPlace::lasting);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"b1", "b2", "a1", "l1"}));
  EXPECT_EQ(find_tool(list, "b1")->family, families.find("b"));
  EXPECT_EQ(find_tool(list, "a1")->family, families.find("a"));
  EXPECT_TRUE(tool_traits_of(&list, "b2").visible_to_person);
  EXPECT_FALSE(tool_traits_of(&list, "a1").visible_to_person);
  EXPECT_EQ(families.find("c"), nullptr);
}

const CoreFamilies& core_families() {
  static const ToolExecutorRegistry registry;
  static const CoreFamilies core(registry, CoreServices{});
  return core;
}

// A module's definitions, the same at every call.
struct ListedDefinitions final : DefinitionSource {
  explicit ListedDefinitions(std::vector<ToolOffer> listed) : listed(std::move(listed)) {}
  std::vector<ToolOffer> offers() const override { return listed; }
  std::vector<ToolOffer> listed;
};

std::shared_ptr<const DefinitionSource> listed(std::vector<ToolOffer> offers) {
  return std::make_shared<const ListedDefinitions>(std::move(offers));
}

ToolDefinitionSources sources() {
  ToolDefinitionSources s;
  s.core = &core_families();
  s.web = listed({
      {OrderedJson::parse(R"({"name":"web_search","input_schema":{"type":"object","properties":{"query":{"type":"string"}}}})"), {}},
      {OrderedJson::parse(
           R"({"name":"web_fetch","input_schema":{"type":"object","properties":{"url":{"type":"string"},"credential_id":{"type":"string"},"auth":{"type":"string"}}}})"),
       {}},
      {named("web_other"), {}}});
  s.computer_use = listed({{named("computer_use"), {}}});
  s.coding = listed({{named("terminal"), {}}, {named("file_read"), read_only_tool_traits()}});
  s.secrets = listed({{secrets_tool_definition(), {}}});
  s.families = installed_families();
  return s;
}

TEST(ToolList, TurnCoreFollowsTheSwitches) {
  using V = std::vector<std::string>;
  const std::vector<SharedJson> connectors = {named("connector_search"), named("web_search")};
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
    // A connector named like a built-in is dropped; the built-in keeps its family.
    const CoreFamilies& core = core_families();
    const std::map<std::string, const extension::ToolFamily*> runs = {
        {"web_search", core.web()},        {"web_fetch", core.web()},        {"computer_use", core.computer_use()},
        {"terminal", core.coding()},       {"file_read", core.coding()},     {"secrets", core.secrets()},
        {"connector_search", core.connectors()}};
    for (const auto& [name, family] : runs) {
      if (const ToolEntry* entry = find_tool(list, name)) {
        EXPECT_EQ(entry->family, family) << name;
      }
    }
    EXPECT_EQ(tool_traits_of(&list, "web_search"), web_search_tool_traits());
    if (c.switches.connectors) {
      EXPECT_EQ(tool_traits_of(&list, "connector_search"), connector_tool_traits());
    }
    // The coding tools need the coding ability; the one that edits nothing reads what it finds.
    if (c.switches.coding) {
      EXPECT_EQ(tool_traits_of(&list, "file_read").ability, extension::ToolAbility::coding);
      EXPECT_EQ(tool_traits_of(&list, "file_read").reads_outside, extension::OutsideRead::result);
      EXPECT_TRUE(tool_traits_of(&list, "file_read").prefetch == extension::Prefetch::always);
    }
    const auto& fetch = find_tool(list, "web_fetch")->definition->at("input_schema").at("properties");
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
  const auto& fetch = find_tool(without, "web_fetch")->definition->at("input_schema").at("properties");
  EXPECT_FALSE(fetch.contains("credential_id"));
  EXPECT_FALSE(fetch.contains("auth"));
  // Connectors on with an empty list add nothing; no source or family, nothing of it.
  auto bare = turn_tool_definitions({false, false, true, false}, {}, {});
  EXPECT_EQ(bare.names(), V{});
}

// Turns share the definitions instead of copying them, and what one turn changes goes to its
// own copy: a turn without a vault drops `web_fetch`'s saved-credential fields from a copy,
// while the source's definition and a later turn with a vault keep them.
TEST(ToolList, TurnsShareDefinitionsAndChangeOnlyTheirOwnCopies) {
  const SharedJson search = named("web_search");
  const SharedJson fetch = OrderedJson::parse(
      R"({"name":"web_fetch","input_schema":{"type":"object","properties":{"url":{"type":"string"},"credential_id":{"type":"string"},"auth":{"type":"string"}}}})");
  ToolDefinitionSources s = sources();
  s.web = listed({{search, {}}, {fetch, {}}});
  const ToolSwitches no_vault{false, false, false, false};
  const ToolSwitches vault{false, false, false, true};
  const ToolList first = turn_tool_definitions(no_vault, {}, s);
  const ToolList with_vault = turn_tool_definitions(vault, {}, s);
  const ToolList again = turn_tool_definitions(no_vault, {}, s);
  auto fetched = [](const ToolList& list) { return find_tool(list, "web_fetch")->definition; };
  auto fields = [](const SharedJson& definition) {
    const OrderedJson& properties = definition->at("input_schema").at("properties");
    return std::vector<bool>{properties.contains("url"), properties.contains("credential_id"), properties.contains("auth")};
  };
  using B = std::vector<bool>;
  EXPECT_EQ(fields(fetched(first)), (B{true, false, false}));
  EXPECT_EQ(fields(fetch), (B{true, true, true}));
  EXPECT_EQ(fields(fetched(with_vault)), (B{true, true, true}));
  EXPECT_EQ(fields(fetched(again)), (B{true, false, false}));
  // The turn with a vault lists the source's own definition; the turns without share one copy.
  EXPECT_TRUE(fetched(with_vault).same(fetch));
  EXPECT_TRUE(fetched(again).same(fetched(first)));
  EXPECT_TRUE(find_tool(first, "web_search")->definition.same(search));
  EXPECT_TRUE(find_tool(with_vault, "secrets")->definition.same(secrets_tool_definition()));
  // A copied or filtered list shares its entries' definitions.
  ToolList filtered = with_vault;
  filtered.remove_named("secrets");
  const SharedJsonList listed = filtered.definitions();
  ASSERT_EQ(listed.size(), filtered.entries.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_TRUE(listed.shared()[i].same(filtered.entries[i].definition)) << i;
    EXPECT_TRUE(find_tool(with_vault, *tool_definition_name(listed[i]))->definition.same(listed.shared()[i])) << i;
  }
  // The definitions written here are built once, whoever asks.
  for (auto* written : {&update_plan_tool_definition, &tool_output_read_tool_definition, &subagent_tool_definition,
                        &secrets_tool_definition})
    EXPECT_TRUE(written().same(written()));
}

TEST(ToolList, WrittenDefinitionsCarryTheirSchemas) {
  const OrderedJson read = *tool_output_read_tool_definition();
  EXPECT_EQ(read["input_schema"]["additionalProperties"], false);
  EXPECT_EQ(read["input_schema"]["properties"]["limit"]["maximum"], 16000);
  const OrderedJson plan = *update_plan_tool_definition();
  EXPECT_TRUE(plan["description"].get<std::string>().starts_with(
      "Create or update your task plan (a todo list) for this conversation."));
  EXPECT_EQ(plan["input_schema"]["properties"]["items"]["maxItems"], 20);
  const OrderedJson agent = *subagent_tool_definition();
  const std::string text = agent["description"];
  EXPECT_TRUE(text.starts_with("Spawn a specialized subagent in its own fresh conversation to work on one task."));
  EXPECT_NE(text.find("\nAvailable subagents:\n- general (General): Multi-step work"), std::string::npos);
  EXPECT_TRUE(text.ends_with("- explore (Explore): Read-only search and analysis across files and the web. Finds and "
                             "reads, never changes."));
  EXPECT_EQ(agent["input_schema"]["required"].dump(), R"(["agent","description","prompt"])");
  EXPECT_EQ(secrets_tool_definition()->at("input_schema").at("properties").at("action").at("enum").dump(), R"(["list"])");
  ASSERT_NE(subagent_kind_lookup("explore"), nullptr);
  EXPECT_TRUE(subagent_kind_lookup("explore")->read_only);
  EXPECT_EQ(subagent_kind_lookup("Explore"), nullptr);
}

}  // namespace
}  // namespace qv::tools
