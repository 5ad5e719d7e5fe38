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

// Each row's title line, its first rule and what the rest of it must say, within its size.
TEST(ToolCatalogPrompt, EveryGuidanceTextSaysItsRulesWithinItsSize) {
  struct Row {
    std::vector<const char*> names;
    std::string_view title;
    std::size_t size;
    std::string_view first;
    std::vector<std::string_view> rest;
  } rows[] = {
      {{"web_search", "web_fetch"}, "Web research and API requests", 2728,
       "When a request needs the internet, act: call the tool in the same turn, without asking first and without "
       "announcing that you will.",
       {"Never claim a knowledge cutoff when a search would answer", "Search for anything current",
        "uncertain", "`web_fetch`"}},
      {{"secrets", "web_fetch"}, "Authenticated requests", 944,
       "`secrets` with `action=list` and an optional service query returns credential metadata: ID, title, kind and "
       "saved site.",
       {"Pass the returned ID as the `web_fetch` `credential_id`", "`auth=basic` or `auth=bearer` from the API documentation"}},
      {{"file_search", "file_read", "file_write", "file_patch", "terminal", "process"}, "Files and tracked commands", 3702,
       "`file_search` returns bounded matches as `path:line: text`; its query is literal unless `regex=true`, and a "
       "`glob` with no query lists files.",
       {"`file_read` returns numbered lines and shows images", "Read a file before you change it", "tracked process",
        "`process` lists, reads and stops"}},
      {{"delegate", "process"}, "Coding delegation", 618,
       "`delegate` starts an external coding CLI in a uniquely named Git worktree and returns a process ID, branch and "
       "path.",
       {"bounded coding work in a repository, never to gain a capability"}},
      {{"computer_use"}, "Desktop controls", 2010,
       "Use `computer_use` only for desktop apps with no better route: web pages go to the browser tool, files and "
       "commands to their own tools, records to a structured API when one fits.",
       {"Do desktop work in this turn yourself; start with `capture`"}},
      {{"computer_vm"}, "Bot computer", 3414, "A bot's own computer and its browser are two independent capabilities.",
       {"`computer_vm` controls the bot's Linux desktop", "`computer_terminal` runs bash inside it",
        "Capture before and after input"}},
      {{"computer_phone"}, "Bot phone", 2169,
       "`computer_phone` drives this bot's own Android phone, an emulator running on the user's machine from their "
       "Android SDK.",
       {"Never use another surface in its place", "read the screen before and after acting"}},
      {{"computer_browser"}, "Browser", 7031, "The browser is always ready for you.",
       {"It starts and restarts by itself; never ask the user to open or wake it"}},
      {{"update_plan"}, "Task plan", 776,
       "`update_plan` is your live todo list for this conversation, shown back to you before every model turn.",
       {"complete list on every call", "one item in progress"}},
      {{"subagent"}, "Subagents", 2853,
       "`subagent` spawns a child conversation with a fresh context and one of the built-in agents: `general` "
       "(multi-step work with this companion's file, terminal, web and connector tools, plus its bot computer in the "
       "background) and `explore` (read-only search and analysis; finds and reads, never changes).",
       {"A child never receives", "in the foreground", "in the background"}},
      {{"task_control"}, "# Task control", 422, "A background task keeps running while you talk.",
       {"with `task_control` (`redirect`, `pause`, `resume`, `cancel`) instead of starting it again"}},
      {{"routine"}, "Routines", 1351,
       "`routine` creates, updates, pauses, resumes, deletes, lists or runs a recurring task for this companion.",
       {"only for recurring work: a self-contained prompt plus a 5-field cron schedule"}},
      {{"check_back"}, "Check-backs", 1905,
       "`check_back` lets you come back by yourself to something you cannot finish now.",
       {"Set one when", "do not set one"}},
      {{"approval_rules"}, "Approvals", 1438,
       "`approval_rules` reads and changes this companion's approval setup: the policy, the remembered Allow/Ask "
       "rules, and the last decisions.",
       {"when the user states a rule or asks why something asked or ran"}},
      {{"skill_workshop"}, "## Skill workshop", 1200,
       "`skill_workshop` owns this companion's own library: reusable procedures, never a\n  tool or a permission.",
       {"`list`, `view`, `create`, `patch` and `delete`"}},
      {{"propose_page"}, "## Created pages", 6008,
       "`propose_page` is how a page reaches the user: it shows a card below your answer, and when the user clicks "
       "Create the app builds the page inside Quonvelli.",
       {"Call it in this turn before any other tool when"}},
      {{"remember"}, "Remembering the user", 1286,
       "When the user states something lasting about themselves, call `remember` in that same turn, before answering.",
       {"Lasting means", "in any phrasing"}},
      {{"send_gif"}, "GIFs", 1094,
       "`send_gif` is a reaction, not content: drop one when a friend in this chat would, because a joke landed, "
       "something went gloriously wrong or a win is worth marking.",
       {"Start sparing, and follow the person's own behaviour"}},
      {{"react_to_message"}, "Reactions", 944,
       "`react_to_message` puts one emoji on a message, the way a person taps a reaction in a chat.",
       {"Good moments"}},
      {{"weather_forecast"}, "## Weather", 450,
       "For weather, temperature, rain or what to wear, call `weather_forecast`; never guess the weather and do not "
       "search the web for it.",
       {"Paste the result's `card` unchanged in an openui-lang block, then answer in one or two sentences"}},
      {{"find_places"}, "## Places", 342,
       "For an address, directions, a distance or a place near another, call `find_places`.",
       {"Pass `from` only with a starting point the user gave", "paste the result's `card` unchanged",
        "never invent an address, travel time or place"}},
  };
  for (const auto& row : rows) {
    ToolList list;
    for (const char* name : row.names) list.add(OrderedJson{{"name", name}});
    std::string text = tool_catalog_prompt(list);
    auto at = text.find(std::string("\n\n") + std::string(row.title) + "\n");
    ASSERT_NE(at, std::string::npos) << row.title;
    std::size_t end = text.find("\n\n", at + 2);
    const std::string guidance = text.substr(at + 2, (end == std::string::npos ? text.size() : end) - (at + 2));
    EXPECT_LE(guidance.size(), row.size) << row.title;
    EXPECT_TRUE(guidance.starts_with(std::string(row.title) + "\n- " + std::string(row.first))) << guidance;
    for (auto piece : row.rest) EXPECT_TRUE(has(guidance, piece)) << row.title << ": " << piece << "\n---\n" << guidance;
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
