// The MCP conformance suite's client scenarios, all at once, against our client: the suite's
// exit code says every scenario went as the expected-failures list says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/hook/hook_process.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> this_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The checks one scenario's run recorded, from the results folder the suite writes.
Json checks_of(const std::filesystem::path& results, const std::string& scenario) {
  for (const auto& entry : std::filesystem::directory_iterator(results))
    if (entry.path().filename().string().starts_with(scenario + "-"))
      return Json::parse(std::ifstream(entry.path() / "checks.json"));
  return Json();
}

TEST(McpConformance, ClientScenariosGoAsTheExpectedFailuresSay) {
  TempDir dir;
  const auto results = dir.path() / "results";
  const std::vector<std::string> argv = {
      node_program(),
      clients_path("node_modules/@modelcontextprotocol/conformance/dist/index.js"),
      "client",
      "--suite",
      "all",
      "--command",
      build_path("tests/mcp/mcp_conformance_client").string(),
      "--expected-failures",
      source_path("tests/mcp/conformance_expected_failures.yml").string(),
      "--timeout",
      "20000",
      "-o",
      results.string(),
  };
  // run_hook runs any program to its end under a limit; the suite's own runs take about 11 s.
  const auto run = run_hook(argv, "", this_environment(), 55s);
  ASSERT_TRUE(run.status) << "the suite ran past 55 s\n" << run.out << run.err;
  EXPECT_EQ(*run.status, 0) << run.out << run.err;

  // The call scenario reached the tool with the arguments the schema asks for.
  const Json calls = checks_of(results, "tools_call");
  ASSERT_TRUE(calls.is_array()) << run.out;
  bool added = false;
  for (const auto& check : calls)
    if (check.value("id", "") == "tool-add-numbers") added = check.value("status", "") == "SUCCESS";
  EXPECT_TRUE(added) << calls.dump(1);

  // The handshake fails only on the version, which is newer than the suite knows.
  const Json handshake = checks_of(results, "initialize");
  ASSERT_TRUE(handshake.is_array()) << run.out;
  std::vector<std::string> failures;
  for (const auto& check : handshake)
    if (check.value("status", "") == "FAILURE" || check.value("status", "") == "WARNING")
      failures.push_back(check.value("id", "") + ": " + check.value("errorMessage", ""));
  EXPECT_EQ(failures, std::vector<std::string>{
                          "mcp-client-initialization: Version mismatch: expected 2025-11-25, got 2026-07-28"});
}

}  // namespace
}  // namespace qv::test
