#include "app/tools/names.h"

#include "app/mcp/tool_rules.h"

#include <gtest/gtest.h>

namespace qv::tools {
namespace {

TEST(ToolNames, GroupsComeFromTheTableAndOtherNamesStayAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"secrets", "vault"},        {"computer_vm", "computer_use"}, {"computer_terminal", "terminal"},
      {"apply_patch", "file_patch"}, {"quonvelli_guide", "skill"},  {"tool_output_read", "recall"},
      {"web_search", "web_search"}, {"Secrets", "Secrets"},         {"", ""},
  };
  for (const auto& [name, group] : cases) EXPECT_EQ(canonical_tool_name(name), group) << name;
}

TEST(ToolNames, SummaryTakesTheKeyArgumentsFirstLine) {
  struct Case {
    std::string tool;
    Json arguments;
    std::optional<std::string> summary;
  };
  const std::string long_line(250, 'x');
  const std::vector<Case> cases = {
      {"web_fetch", Json{{"url", "https://example.com/a/b?q=1#frag"}}, "https://example.com/a/b"},
      {"web_fetch", Json{{"url", "https://example.com/a#x?y"}}, "https://example.com/a"},
      {"terminal", Json{{"command", "\n   \n  ls -la  \nrm -rf /"}}, "ls -la"},
      {"terminal", Json{{"command", long_line}}, std::string(200, 'x')},
      {"terminal", Json{{"command", "  \n "}}, std::nullopt},
      {"terminal", Json{{"command", 5}}, std::nullopt},
      {"subagent", Json{{"repo", "r"}, {"description", "Find it"}}, "Find it"},
      {"delegate", Json{{"repo", "myrepo"}}, "myrepo"},
      {"file_search", Json{{"query", ""}, {"glob", "*.cpp"}}, "*.cpp"},
      {"file_search", Json{{"query", "needle"}, {"glob", "*.cpp"}}, "needle"},
      {"connector_search", Json{{"query", "mail"}}, "mail"},
      {"apply_patch", Json{{"patch", "*** Begin Patch\n*** Add File: src/a.cpp\n+x\n*** Update File: b"}}, "src/a.cpp"},
      {"apply_patch", Json{{"patch", "no files here"}}, std::nullopt},
      {"remember", Json{{"text", "hello"}}, std::nullopt},
      {"file_read", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_summary_fields(c.tool, c.arguments), c.summary) << c.tool << c.arguments;
}

TEST(ToolNames, SummaryRedactsSecretLookingTokens) {
  auto summary = tool_call_summary_fields("terminal", Json{{"command", "curl -H 'x: sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789'"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *summary;
}

// The summary masks what the approval card masks: secret flag values, bearer values and token
// shapes, beside the secret-looking words.
TEST(ToolNames, SummaryMasksSecretValuesAsTheApprovalCardDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(curl -H "Authorization: Bearer abc.def" https://x.invalid)", R"(curl -H "Authorization: Bearer [redacted]" https://x.invalid)"},
      {"mysql --password hunter2 -u root", "mysql --password [redacted] -u root"},
      {"deploy --token=t0k3n --force", "deploy --token=[redacted] --force"},
      {"gh auth --with-token ghp_abcdefghijklmnop", "gh auth --with-token [redacted]"},
      {"login --secret 'two words' now", "login --secret '[redacted]' now"},
      {"mail ana@example.com", "mail [redacted]"},
      {"ls -la", "ls -la"},
  };
  for (const auto& [command, summary] : cases)
    EXPECT_EQ(tool_call_summary_fields("terminal", Json{{"command", command}}), summary) << command;
}

TEST(ToolNames, ConnectorCallsResolveOverTheStoredConnections) {
  std::vector<McpConnectionNames> connections = {
      {"gh", "GitHub \u00b7 work", std::nullopt, {"create_issue", "GitHub Search"}},
      {"notes", "Notes", std::string("Notion Pages"), {"Notion Pages: read"}},
  };
  struct Case {
    std::string name;
    Json arguments;
    std::string readable;
  };
  const std::vector<Case> cases = {
      {"web_search", Json::object(), "web_search"},
      {"connector_call", Json::object(), "connector_call"},
      {"connector_call", Json{{"tool", 3}}, "connector_call"},
      {"connector_call", Json{{"tool", "plain_tool"}}, "plain_tool"},
      {"connector_call", Json{{"tool", mcp::mcp_tool_name("gh", "create_issue")}}, "github_create_issue"},
      {mcp::mcp_tool_name("gh", "GitHub Search"), Json::object(), "github_search"},
      {"mcp_gh_000000000000", Json::object(), "github"},
      {mcp::mcp_tool_name("notes", "Notion Pages: read"), Json::object(), "notion_pages_read"},
      {"mcp_Other-Server_x", Json::object(), "other_server"},
      {"mcp_solo", Json::object(), "solo"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_connector_call_name(c.name, &c.arguments, connections), c.readable) << c.name;
}

TEST(ToolNames, SlugNames) {
  EXPECT_EQ(slug_name("  Hello, World!! 42 "), "hello_world_42");
  EXPECT_EQ(slug_name(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(slug_name("\u00e9t\u00e9"), "t");
}

TEST(ToolNames, ScanNameCharsStopsBehindTheFirstOtherCharacter) {
  struct Case {
    std::string text;
    std::size_t start;
    bool all;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"abc-1.2_x:y", 0, true, 11}, {"ab c", 0, false, 3}, {"", 0, true, 0}, {"x/y", 1, false, 2}, {"a\xc3\xa9", 0, false, 2},
  };
  for (const auto& c : cases) {
    std::size_t pos = c.start;
    EXPECT_EQ(scan_name_chars(c.text, pos), c.all) << c.text;
    EXPECT_EQ(pos, c.end) << c.text;
  }
}

}  // namespace
}  // namespace qv::tools
