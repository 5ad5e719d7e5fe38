#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/tools/catalog.h"

#include "tests/support/recorded_log.h"

namespace qv::tools {
namespace {

using A = extension::ToolAbility;

// Each tool with the ability its owner declares; the catalogue reads nothing else of them.
ToolList list_of(std::initializer_list<std::pair<const char*, A>> tools) {
  ToolList list;
  for (const auto& [name, ability] : tools) {
    extension::ToolTraits traits;
    traits.ability = ability;
    list.add(OrderedJson{{"name", name}}, traits);
  }
  return list;
}

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

constexpr std::string_view kExecution = "For an actionable task, use admitted tools now";
constexpr std::string_view kIntegration = "Integration access is determined by the live Quonvelli connector status";

TEST(ToolCatalogPrompt, AnEmptyListGetsOnlyTheNoToolsText) {
  ToolList empty;
  empty.skill_entries.push_back(OrderedJson{{"id", "s1"}, {"name", "n"}, {"description", "d"}});
  empty.oversized_skills = 2;
  EXPECT_EQ(tool_catalog_prompt(empty),
            "No callable local tools are available for this turn. Answer from the supplied context; do not claim to "
            "have searched, executed commands or changed an external resource.");
}

TEST(ToolCatalogPrompt, GuidanceRowsApplyOnlyWhenAllTheirToolsAreOffered) {
  struct Case {
    std::initializer_list<std::pair<const char*, A>> tools;
    std::vector<std::string_view> present, absent;
  } cases[] = {
      {{{"web_search", A::web}}, {kExecution, kIntegration}, {"Web research and API requests"}},
      {{{"web_search", A::web}, {"web_fetch", A::web}}, {"Web research and API requests\n- When a request needs the internet"},
       {"Authenticated requests"}},
      {{{"file_read", A::coding}, {"file_search", A::coding}}, {"Read-only file tools: file_search takes"}, {"Files and tracked commands"}},
      {{{"file_read", A::coding}, {"file_search", A::coding}, {"file_write", A::coding}}, {}, {"Read-only file tools"}},
      {{{"mail_send", A::connectors}}, {"Connected tools\n- Small catalogues"}, {}},
      {{{"mail_send", A::none}}, {}, {"Connected tools"}},
      {{{"propose_page", A::none}}, {"Destination rule: a page", "## Created pages"}, {}},
      {{{"computer_vm", A::bot_computer}}, {"This bot has its own isolated Linux computer", "Bot computer\n-"}, {}},
      {{{"computer_phone", A::bot_computer}}, {"This bot has its own Android phone", "Bot phone\n-"}, {}},
      {{{"computer_browser", A::bot_computer}}, {"computer_browser drives this bot's own Camoufox browser"},
       {"A browser decision model is active"}},
      {{{"shared_memory_search", A::memory}}, {"Shared harness memory is a local, read-only index"}, {}},
      {{{"terminal", A::coding}}, {"Execution environment: Linux; terminal executes /bin/sh -c.",
                                      "Scratch folder: /tmp/scratch. Before a workdir is set"}, {}},
      {{{"terminal", A::connectors}}, {}, {"Execution environment", "Scratch folder"}},
      {{{"remember", A::notes}, {"send_gif", A::none}}, {"Remembering the user\n-", "GIFs\n-"}, {"## Weather"}},
  };
  CatalogContext context;
  context.scratch_folder = "/tmp/scratch";
  for (const auto& c : cases) {
    std::string text = tool_catalog_prompt(list_of(c.tools), context);
    for (auto piece : c.present) EXPECT_TRUE(has(text, piece)) << piece << "\n---\n" << text;
    for (auto piece : c.absent) EXPECT_FALSE(has(text, piece)) << piece << "\n---\n" << text;
    EXPECT_TRUE(text.starts_with("Callable local tools available for this turn: "));
  }
}

TEST(ToolCatalogPrompt, SectionsFollowTheirOrderAndTheNamesKeepTheListOrder) {
  auto list = list_of({{"weather_forecast", A::none}, {"web_fetch", A::web}, {"web_search", A::web}, {"remember", A::notes}});
  std::string text = tool_catalog_prompt(list);
  std::vector<std::string_view> order = {
      "Callable local tools available for this turn: weather_forecast, web_fetch, web_search, remember. Use these "
      "names directly when relevant.\n\nFor an actionable task",
      kIntegration, "\n\nWeb research and API requests", "\n\nRemembering the user", "\n\n## Weather"};
  std::size_t at = 0;
  for (auto piece : order) {
    auto found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_FALSE(has(text, "\n\n\n"));
}

TEST(ToolCatalogPrompt, TheBrowserDecisionRuleNeedsANonRespanRoute) {
  auto list = list_of({{"computer_browser", A::bot_computer}});
  CatalogContext context;
  EXPECT_FALSE(has(tool_catalog_prompt(list, context), "A browser decision model is active"));
  context.browser_route = true;
  EXPECT_TRUE(has(tool_catalog_prompt(list, context), "prefer computer_browser operation \"decide\""));
  context.browser_route_respan = true;
  EXPECT_FALSE(has(tool_catalog_prompt(list, context), "A browser decision model is active"));

  EXPECT_TRUE(browser_route_is_respan({{"browser", "openrouter::respan/mini"}}));
  EXPECT_FALSE(browser_route_is_respan({{"browser", "openrouter::openai/gpt"}}));
  EXPECT_FALSE(browser_route_is_respan({{"planner", "openrouter::respan/mini"}}));
  EXPECT_EQ(text_len_without_cr("a\r\nb\r"), 3u);
}

TEST(ToolCatalogPrompt, TheSkillIndexStopsAtEightThousandBytesAndCountsWhatItLeftOut) {
  ToolList list = list_of({{"skill_read", A::skills}});
  // Ten skills of about 900 bytes each: the ninth line would pass 8,000 bytes.
  for (int i = 0; i < 10; ++i)
    list.skill_entries.push_back(
        OrderedJson{{"id", fmt::format("s{}", i)}, {"name", fmt::format("Skill {}", i)}, {"description", std::string(850, 'd')}});
  list.oversized_skills = 1;
  qv::test::RecordedLog logged;
  CatalogContext context;
  context.log = &logged;
  std::string text = tool_catalog_prompt(list, context);
  auto at = text.find("Selected skills (instructions, not additional tool permissions): 8. Before using");
  ASSERT_NE(at, std::string::npos) << text;
  std::string section = text.substr(at);
  EXPECT_TRUE(has(section, "\n3 assigned skill(s) are not shown because this turn's index is full;"));
  EXPECT_TRUE(has(section, R"({"id":"s7","name":"Skill 7","description":")"));
  EXPECT_FALSE(has(section, R"("id":"s8")"));
  std::size_t index_bytes = section.size() - section.find("\n{\"id\"");
  EXPECT_LE(index_bytes, kSkillIndexBytes);
  EXPECT_TRUE(logged.lines().empty());

  context.persona_and_rules_bytes = 24'001;
  tool_catalog_prompt(list, context);
  context.persona_and_rules_bytes = 20'000;
  context.short_forms_bytes = 30'001;
  tool_catalog_prompt(list, context);
  EXPECT_EQ(logged.lines(), (std::vector<std::string>{
                        "prompt budget: agent.md and conversation.md are 24001 bytes, over the 24000-byte always-on "
                        "cap; move a procedure section into tool-guidance/ or an on-demand skill",
                        "prompt budget: the always-on prompt is 50001 bytes, over the 50000-byte cap; shorten the "
                        "embedded Humanizer or the OpenUI contract"}));

  ToolList oversized = list_of({{"skill_read", A::skills}});
  oversized.oversized_skills = 2;
  EXPECT_TRUE(tool_catalog_prompt(oversized).ends_with(
      "\n\n2 assigned skill(s) are too large to load in this turn; ask the user to reduce the skill bundle size."));
}

TEST(ToolCatalogPrompt, EveryGuidanceTextStaysWithinItsSize) {
  struct Row {
    std::vector<const char*> names;
    std::string_view title;
    std::size_t size;
  } rows[] = {
      {{"web_search", "web_fetch"}, "Web research and API requests", 2728},
      {{"secrets", "web_fetch"}, "Authenticated requests", 944},
      {{"file_search", "file_read", "file_write", "file_patch", "terminal", "process"}, "Files and tracked commands", 3702},
      {{"delegate", "process"}, "Coding delegation", 618},
      {{"computer_use"}, "Desktop controls", 2010},
      {{"computer_vm"}, "Bot computer", 3414},
      {{"computer_phone"}, "Bot phone", 2169},
      {{"computer_browser"}, "Browser", 7031},
      {{"update_plan"}, "Task plan", 776},
      {{"subagent"}, "Subagents", 2853},
      {{"task_control"}, "# Task control", 422},
      {{"routine"}, "Routines", 1351},
      {{"check_back"}, "Check-backs", 1905},
      {{"approval_rules"}, "Approvals", 1438},
      {{"skill_workshop"}, "## Skill workshop", 1200},
      {{"propose_page"}, "## Created pages", 6008},
      {{"remember"}, "Remembering the user", 1286},
      {{"send_gif"}, "GIFs", 1094},
      {{"react_to_message"}, "Reactions", 944},
      {{"weather_forecast"}, "## Weather", 450},
      {{"find_places"}, "## Places", 342},
  };
  for (const auto& row : rows) {
    ToolList list;
    for (const char* name : row.names) list.add(OrderedJson{{"name", name}});
    std::string text = tool_catalog_prompt(list);
    auto at = text.find(std::string("\n\n") + std::string(row.title) + "\n");
    ASSERT_NE(at, std::string::npos) << row.title;
    std::size_t end = text.find("\n\n", at + 2);
    std::size_t length = (end == std::string::npos ? text.size() : end) - (at + 2);
    EXPECT_LE(length, row.size) << row.title;
  }
  // The fixed rules too.
  std::string all = tool_catalog_prompt(list_of({{"propose_page", A::none}, {"computer_vm", A::none}, {"computer_browser", A::none},
                                                 {"shared_memory_search", A::none}, {"x", A::connectors}}));
  struct Rule {
    std::string_view start;
    std::size_t size;
  } rules[] = {{kExecution, 465},  {"Destination rule:", 509},           {"This bot has its own isolated", 638},
               {"computer_browser drives", 441}, {kIntegration, 971}, {"Shared harness memory", 619},
               {"Connected tools\n", 710}};
  for (const auto& rule : rules) {
    auto at = all.find(rule.start);
    ASSERT_NE(at, std::string::npos) << rule.start;
    std::size_t end = all.find("\n\n", at);
    EXPECT_LE((end == std::string::npos ? all.size() : end) - at, rule.size) << rule.start;
  }
}

}  // namespace
}  // namespace qv::tools
