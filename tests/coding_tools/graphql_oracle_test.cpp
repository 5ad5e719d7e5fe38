// The GraphQL check's positions against the reference parser (npm `graphql`, locked in the
// test clients): for each broken query the line and column agree.

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/coding_tools/graphql_check.h"
#include "tests/coding_tools/tool_fixture.h"

namespace qv::coding_tools {
namespace {

namespace fs = std::filesystem;

// "line:column" of the reference parser's first error, or "ok".
std::string reference_position(const fs::path& clients, const fs::path& file) {
  // The doubled braces are fmt escapes, so {{parse}} reaches node as {parse}. The cd matters
  // because require('graphql') looks for node_modules from the current folder, and with node -e
  // the first argument after the script is process.argv[1], here the query file. 2>&1 folds node's
  // own failures into the text, so a broken setup shows up in the failed comparison instead of as
  // an empty answer.
  const std::string command = fmt::format(
      "cd '{}' && node -e \"const {{parse}}=require('graphql');try{{parse(require('fs').readFileSync(process.argv[1],"
      "'utf8'));console.log('ok')}}catch(e){{const l=e.locations[0];console.log(l.line+':'+l.column)}}\" '{}' 2>&1",
      clients.string(), file.string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(GraphqlOracle, BrokenQueriesAreReportedWhereTheReferenceParserReportsThem) {
  const fs::path clients = qv::test::source_path("tests/support/clients");
  if (!fs::exists(clients / "node_modules" / "graphql")) GTEST_SKIP() << "run scripts/install-deps --tests for the test clients";
  qv::test::TempDir dir;
  const std::vector<std::string> texts = {
      "query {\n  a(x: )\n}",
      "{ a { b }",
      "query Q($x: ) { a }",
      "{ a(x: [1, 2) }",
      "fragment on on User { a }",
      "  # nothing\n",
      "query {\n  user {\n    ... on { id }\n  }\n}\n",
      "{ a }\n}\n",
      "{ a }",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const fs::path file = dir / fmt::format("q{}.graphql", i);
    test::spit(file, texts[i]);
    const std::string reference = reference_position(clients, file);
    const auto ours = graphql_query_error(texts[i]);
    // The last query is valid, so this branch checks the other direction: what the reference
    // accepts must give no error here either.
    if (reference == "ok") {
      EXPECT_EQ(ours, std::nullopt);
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << reference;
    EXPECT_TRUE(ours->starts_with("Parse error at " + reference + "\n")) << *ours << " vs " << reference;
  }
}

}  // namespace
}  // namespace qv::coding_tools
