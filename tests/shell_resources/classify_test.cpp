/*
 * Checks how a list of processes is sorted into kinds and roles from names, command lines and
 * parent links alone, without starting any. Tables of rows go through one helper that classifies
 * them together as a tree, because a process can take its class from the branch it hangs in. The
 * first test keeps branches one level deep to show the rules for a single process; the next two
 * build deeper ones. The last covers the reading of a command-line switch by itself.
 */
#include <gtest/gtest.h>

#include "app/shell/resources/resources.h"

namespace qv::shell::resources {
namespace {

// The process the tree is seen from: its direct children are the roots of the branches.
constexpr std::uint32_t kOwn = 100;

// The first four fields are the input; kind and role are the expected answer.
struct Row {
  std::uint32_t pid;
  std::uint32_t parent;
  std::string name;
  std::string command_line;
  std::string kind;
  std::string role;
};

// Classifies the rows as one tree and checks every row's kind and role.
void expect_classes(const std::vector<Row>& rows) {
  std::vector<ClassifyInput> tree;
  for (const auto& r : rows) tree.push_back({r.pid, r.parent, r.name, r.command_line});
  auto got = classify_processes(tree, kOwn);
  // Stops before the loop on a size mismatch, which would read past the end. Results are expected
  // in the order of the rows.
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(got[i], (ProcessClass{rows[i].kind, rows[i].role}))
        << rows[i].name << " [" << rows[i].command_line << "]";
}

TEST(ClassifyProcess, SingleProcessRules) {
  // The order of the rules decides where several fit: the program itself stays core though its
  // line names playwright, and codex stays an agent though its line says mcp. For the web view, no
  // type means host and an unknown type means utility; types and sub-types keep their case, so
  // Renderer and Network.x are utility. Names and agent or MCP words ignore case. A plain node is
  // a helper until its command line names an agent package or an MCP server.
  expect_classes({
      {kOwn, 1, "quonvelli", "quonvelli --with playwright", "core", ""},
      {101, kOwn, "MSEdgeWebView2.exe", "msedgewebview2.exe --embedded", "interface", "host"},
      {102, kOwn, "msedgewebview2.exe", "x --type=utility --utility-sub-type=network.mojom.NetworkService", "interface",
       "network"},
      {103, kOwn, "msedgewebview2.exe", "x --type=utility --utility-sub-type=audio.mojom.AudioService", "interface",
       "audio"},
      {104, kOwn, "msedgewebview2.exe", "x --type=utility --utility-sub-type=storage.mojom.StorageService", "interface",
       "storage"},
      {105, kOwn, "msedgewebview2.exe", "x --type=utility --utility-sub-type=Network.x", "interface", "utility"},
      {106, kOwn, "msedgewebview2.exe", "x --type=utility", "interface", "utility"},
      {107, kOwn, "msedgewebview2.exe", "x --type=gpu-process --x", "interface", "gpu"},
      {108, kOwn, "msedgewebview2.exe", "x --type=renderer", "interface", "renderer"},
      {109, kOwn, "msedgewebview2.exe", "x --type=crashpad-handler", "interface", "crash reporter"},
      {110, kOwn, "msedgewebview2.exe", "x --type=\"renderer\"", "interface", "utility"},
      {111, kOwn, "msedgewebview2.exe", "x --type=Renderer", "interface", "utility"},
      {112, kOwn, "WebKitWebProcess", "/usr/lib/webkit 12", "interface", "host"},
      {113, kOwn, "firefox.exe", "firefox.exe -headless", "browser", "driver"},
      {114, kOwn, "claude.exe", "claude.exe --resume", "agent", "claude"},
      {115, kOwn, "node.exe", "node C:\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js", "agent", "node"},
      {125, kOwn, "node.exe", "node server.js", "helper", ""},
      {116, kOwn, "node.exe", "node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "agent", "node"},
      {117, kOwn, "bun", "bun x QWEN-CODE", "agent", "bun"},
      {118, kOwn, "Cursor-Agent.exe", "", "agent", "cursor-agent"},
      {119, kOwn, "uvx", "uvx some-MCP-server", "tool", "MCP server"},
      {120, kOwn, "node", "node @modelcontextprotocol/server-filesystem", "tool", "MCP server"},
      {121, kOwn, "conhost.exe", "conhost.exe 0x4", "helper", "console"},
      {122, kOwn, "OpenConsole.exe", "", "helper", "console"},
      {123, kOwn, "cmd.exe", "cmd.exe /c dir", "helper", ""},
      {124, kOwn, "codex", "codex mcp-server", "agent", "codex"},
  });
}

TEST(ClassifyProcess, BrowserBranches) {
  // Inside a marked branch a camoufox process takes its role from the last word of a -contentproc
  // line, such as tab or rdd; web or no word gives content. Other processes there become drivers,
  // even the helper whose line says mcp, which would be a tool elsewhere. The web view is the
  // exception and keeps its interface class.
  expect_classes({
      {kOwn, 1, "quonvelli", "", "core", ""},
      // A driver whose command line names playwright marks its whole branch.
      {200, kOwn, "node", "node /srv/playwright/cli.js run-driver", "browser", "driver"},
      {201, 200, "camoufox.exe", "camoufox.exe -no-remote", "browser", "browser"},
      {202, 201, "camoufox.exe", "camoufox.exe -contentproc -childID 3 tab", "browser", "tab"},
      {203, 201, "camoufox.exe", "camoufox.exe -contentproc -childID 4 rdd", "browser", "rdd"},
      {204, 201, "camoufox.exe", "camoufox.exe -contentproc -isForBrowser web", "browser", "content"},
      {205, 201, "camoufox.exe", "camoufox.exe -contentproc ", "browser", "content"},
      {206, 201, "msedgewebview2.exe", "", "interface", "host"},  // interface comes first
      {207, 202, "helper.exe", "helper.exe mcp", "browser", "driver"},
      // Playwright with a capital P marks nothing.
      {300, kOwn, "node", "node /srv/Playwright/cli.js", "helper", ""},
      {301, 300, "sh", "sh -c true", "helper", ""},
      // A camoufox below a direct child marks that child's branch, siblings included.
      {400, kOwn, "bash", "bash", "browser", "driver"},
      {401, 400, "launcher", "launcher", "browser", "driver"},
      {402, 401, "Camoufox-bin", "", "browser", "browser"},
  });
}

TEST(ClassifyProcess, DeepBranchesStopLookingAfter64Steps) {
  // Process 1000 is the direct child whose command line marks the branch. The workers below have
  // empty command lines, so reaching it is their one way to be classed as browser.
  std::vector<Row> rows = {{kOwn, 1, "quonvelli", "", "core", ""},
                           {1000, kOwn, "node", "node playwright.js", "browser", "driver"}};
  // Builds a single chain: level n has pid 1000 + n and the level above as its parent. Pid 1064
  // reaches 1000 in exactly 64 steps; 1065 would need 65 and is left a helper, and so are the
  // levels down to 70.
  for (std::uint32_t level = 1; level <= 70; ++level) {
    // Levels up to 64 below the direct child reach it; the ones further down stop short.
    bool sees_root = level <= 64;
    rows.push_back({1000 + level, 1000 + level - 1, "worker", "", sees_root ? "browser" : "helper",
                    sees_root ? "driver" : ""});
  }
  expect_classes(rows);
}

TEST(SwitchValue, ReadsUpToASpaceOrQuote) {
  struct Case {
    std::string line;
    std::string name;
    std::optional<std::string> value;
  };
  // A quote ends the value just as a space does, so a quoted value reads as empty. A switch that
  // is present without a value gives an empty string, while an absent one gives nothing. The first
  // occurrence wins, and the switch is found even when glued to the text before it.
  const std::vector<Case> cases = {
      {"a --type=gpu-process --b", "--type=", "gpu-process"},
      {"a --type=renderer", "--type=", "renderer"},
      {"a --type=\"x\"", "--type=", ""},
      {"a --type=", "--type=", ""},
      {"a --type= b", "--type=", ""},
      {"a --typo=x", "--type=", std::nullopt},
      {"--type=one --type=two", "--type=", "one"},
      {"x--type=glued\"rest", "--type=", "glued"},
  };
  for (const auto& c : cases) {
    auto got = switch_value(c.line, c.name);
    // Keeps nothing and an empty string apart in the comparison, since the two mean different
    // things to the caller.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value) << c.line;
  }
}

}  // namespace
}  // namespace qv::shell::resources
