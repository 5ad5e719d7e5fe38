// Polls of a connected app with nobody there: only read operations that run without asking
// pass, and a poll is an ordinary call whose answer comes back as JSON to the plain thread
// that waits for it.
#include "app/connector_calls/polls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/connectors/local_api_rig.h"
#include "tests/support/raw_http_server.h"

namespace qv::connector_calls {
namespace {

// Sets up a small API with a connection and a companion allowed to use it, then asks whether given
// operations may be polled, and finally runs one poll. Both entry points find the companion and
// the connection by identifier, so a change has to be saved before it counts. The check alone
// sends no request to the API; the poll applies the same rule before it calls.
const char* const kDescription = R"({
  "openapi": "3.0.3",
  "info": {"title": "Tracker", "version": "1"},
  "paths": {
    "/issues": {"get": {"operationId": "listIssues",
                        "parameters": [{"name": "state", "in": "query", "schema": {"type": "string"}}],
                        "responses": {"200": {"description": "ok"}}},
                "post": {"operationId": "createIssue", "responses": {"201": {"description": "ok"}}}},
    "/releases": {"get": {"operationId": "release_numbers", "responses": {"200": {"description": "ok"}}}},
    "/labels": {"get": {"operationId": "listLabels", "responses": {"200": {"description": "ok"}}}}
  }
})";

// The order of the members matters: the server is constructed first, because the API's address is
// built from its port.
struct PollRig {
  test::RawHttpServer server{[](const test::RawRequest& r) {
    // The whole target must match, query included, so the JSON answer also proves that the
    // argument was sent as state=open. Another target gets text that is not JSON.
    if (r.target == "/issues?state=open")
      return test::RawReply::text(200, R"({"items":[{"id":1},{"id":2}]})", {{"Content-Type", "application/json"}});
    return test::RawReply::text(200, "not json at all");
  }};
  connectors::test::LocalApiRig api{"openapi", fmt::format("http://127.0.0.1:{}", server.port()),
                                    OrderedJson::parse(kDescription), {}};
};

TEST(ConnectorPolls, OnlyReadsThatRunWithoutAskingMayBePolled) {
  struct Case {
    std::string why;
    // Alters a fresh rig before the check. It returns nothing, so an ASSERT failing inside it
    // leaves only the change, and the check below would still run.
    std::function<void(PollRig&)> change;
    std::string operation;
    std::string error;  // empty: it may be polled
  };
  const auto none = [](PollRig&) {};
  // Two kinds of refusal must stay apart: a write can never be polled, while a read is refused
  // only if it would ask, either by a saved "ask" or through its own name, as with
  // release_numbers.
  const std::vector<Case> cases = {
      {"a read allowed by default", none, "listIssues", ""},
      {"a write", none, "createIssue", "createIssue changes data. A poll can only use a read operation."},
      {"a read that needs explicit approval", none, "release_numbers",
       "release_numbers asks before running, so it cannot be polled while nobody is there."},
      {"a read saved as ask",
       [](PollRig& r) {
         // Changing the struct alone would have no effect; writing the row is what lets the check
         // see the new policy.
         r.api.connection.policies["listLabels"] = "ask";
         ASSERT_TRUE(connectors::write_connection_row(r.api.connection).ok());
       },
       "listLabels", "listLabels asks before running, so it cannot be polled while nobody is there."},
      {"an operation the description lacks", none, "deleteAll", "Local API has no operation named deleteAll."},
      {"a connection switched off",
       [](PollRig& r) {
         r.api.connection.enabled = false;
         ASSERT_TRUE(connectors::write_connection_row(r.api.connection).ok());
       },
       "listIssues", "Local API is turned off."},
      {"a companion without the connection",
       [](PollRig& r) {
         // The connection itself stays enabled and stored. Only the companion's link to it is
         // gone, and that is enough for a refusal.
         r.api.companion.connector_ids.clear();
         ASSERT_TRUE(companions::save_companion(r.api.companions, r.api.companion, {}).ok());
       },
       "listIssues", "This companion no longer has access to this connector. No request was sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new rig for each row keeps a saved change, such as the switched-off connection, from
    // reaching the next row.
    PollRig rig;
    c.change(rig);
    auto checked = check_poll_operation(rig.api.companions, rig.api.companion.id, rig.api.connection.id, c.operation);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  PollRig rig;
  // "nope" is not in the form of an identifier, so it is refused as invalid rather than reported
  // as a connection that was not found.
  EXPECT_EQ(check_poll_operation(rig.api.companions, rig.api.companion.id, "nope", "listIssues").error().message,
            "Invalid connector identifier.");
}

TEST(ConnectorPolls, APollRunsTheCallAndGivesItsAnswerAsJson) {
  PollRig rig;
  // Blocks until the answer is there and returns parsed JSON. The argument query_state fills the
  // query parameter state.
  auto answer = poll_trigger_runtime(rig.api.services, rig.api.companion.id, rig.api.connection.id, "listIssues",
                                     OrderedJson{{"query_state", "open"}});
  ASSERT_TRUE(answer) << answer.error().message;
  // The API's own JSON sits under data as a structure, not as a quoted string, and is marked
  // untrusted because it comes from outside.
  EXPECT_EQ(answer->dump(), R"({"status":200,"data":{"items":[{"id":1},{"id":2}]},"untrusted":true,"truncated":false})");
  auto refused = poll_trigger_runtime(rig.api.services, rig.api.companion.id, rig.api.connection.id, "createIssue",
                                      OrderedJson::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "createIssue changes data. A poll can only use a read operation.");
  // One request for two polls: the refused one was stopped before anything reached the server.
  EXPECT_EQ(rig.server.requests().size(), 1u);
}

}  // namespace
}  // namespace qv::connector_calls
