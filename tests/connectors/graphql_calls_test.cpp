// GraphQL calls of a companion against graphql-yoga serving the schema its introspection
// result describes: one query and one mutation answered as data, and a resolver's error
// answered as an error answer although the status is 200.
#include <gtest/gtest.h>

#include <string>

#include "app/platform/process.h"
#include "tests/connectors/local_api_rig.h"
#include "tests/connectors/node_server.h"
#include "tests/support/mcp_peers.h"

namespace qv::connector_calls {
namespace {

// Runs a Node script to its end and parses what it printed as the introspection result. A script
// that cannot be run passes its own error on; one that overruns 60 seconds or exits with a failure
// becomes an error that carries its stderr.
Result<OrderedJson> yoga_introspection() {
  platform::SpawnOptions options;
  options.argv = {test::node_program(), test::clients_path("graphql_yoga_introspection.mjs")};
  options.in = platform::Stdio::null;
  auto ran = platform::run_process(std::move(options), {}, std::chrono::seconds(60));
  if (!ran) return std::move(ran).error();
  if (ran->timed_out || !ran->status.success()) return fail("graphql-yoga did not answer: " + ran->err);
  return OrderedJson::parse(ran->out);
}

TEST(GraphqlCalls, AQueryAndAMutationReachGraphqlYoga) {
  auto document = yoga_introspection();
  ASSERT_TRUE(document) << document.error().message;
  // The port is the number captured by the group in the pattern, and the rig's address is built
  // from it. Without a port the test stops at the next check and shows the server's log.
  connectors::test::NodeServer yoga(test::clients_path("graphql_yoga_server.mjs"), {}, R"(QV_LISTENING (\d+))");
  ASSERT_GT(yoga.port(), 0) << yoga.log();
  connectors::test::LocalApiRig rig("graphql", fmt::format("http://127.0.0.1:{}/graphql", yoga.port()),
                                    std::move(*document), {"query.users", "mutation.insert_post",
                                                           "query.user_by_pk"});
  struct Case {
    std::string why;
    std::string operation;
    std::string arguments;
    std::string answer;
  };
  const std::string error = R"("error":"The API returned an error or redirect; redirects were not followed.")";
  // In the expected texts the outer data is the answer's own key and the inner one belongs to the
  // GraphQL response body, hence data.data.users.
  const std::vector<Case> cases = {
      {"a query with an argument and a selection", "query.users", R"({"arg_limit":1,"select":"id name"})",
       R"({"status":200,"data":{"data":{"users":[{"id":1,"name":"Ada"}]}},"untrusted":true,"truncated":false})"},
      {"a mutation", "mutation.insert_post", R"({"arg_title":"Hello","arg_author_id":2,"select":"id title author { name }"})",
       R"({"status":200,"data":{"data":{"insert_post":{"id":1,"title":"Hello","author":{"name":"Lin"}}}},"untrusted":true,"truncated":false})"},
      {"a resolver's error", "query.user_by_pk", R"({"arg_id":0,"select":"id"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto answer = rig.call(c.operation, OrderedJson::parse(c.arguments));
    ASSERT_TRUE(answer) << answer.error().message;
    // An empty expected text marks the error case, which is checked key by key below instead of as
    // one text.
    if (!c.answer.empty()) {
      EXPECT_EQ(*answer, c.answer);
      continue;
    }
    const OrderedJson parsed = OrderedJson::parse(*answer);
    // The key error has to come first. The server's body still sits under data, so its message is
    // found at data.errors[0].message.
    EXPECT_EQ(parsed.begin().key(), "error") << *answer;
    EXPECT_EQ(parsed["status"], 200);
    EXPECT_EQ(parsed["data"]["errors"][0]["message"], "no user 0") << *answer;
  }
}

}  // namespace
}  // namespace qv::connector_calls
