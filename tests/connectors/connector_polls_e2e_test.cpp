// Polls of a connected app through the real quonvelli binary: a turn's `check_back` call
// watches a saved OpenAPI connection's read operation (a write one is refused with its
// sentence), and the scheduler's pass then reads that operation from the loopback API.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connectors/connectors.h"
#include "app/core/random.h"
#include "app/core/sqlite.h"
#include "app/routines/manage.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const char* const kDescription = R"({
  "openapi": "3.0.3",
  "info": {"title": "Tracker", "version": "1"},
  "paths": {
    "/issues": {"get": {"operationId": "listIssues",
                        "parameters": [{"name": "state", "in": "query", "schema": {"type": "string"}}],
                        "responses": {"200": {"description": "ok"}}},
                "post": {"operationId": "createIssue", "responses": {"201": {"description": "ok"}}}}
  }
})";

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text_of(const Json& answer) {
  return answer.contains("ok") ? answer["ok"].value("text", "") : answer.dump();
}

// The home's Tracker connection to the loopback API, admitted to quon, check-backs on.
void seed_tracker(const test::ProgramHome& home, const std::string& connection_id, int port) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  connectors::ApiConnection c;
  c.id = connection_id;
  c.name = "Tracker";
  c.kind = "openapi";
  c.endpoint = fmt::format("http://127.0.0.1:{}", port);
  c.enabled = true;
  c.document = OrderedJson::parse(kDescription);
  ASSERT_TRUE(connectors::write_connection_row(c).ok());
  settings::Settings s = settings::load_settings();
  s.check_backs = true;
  ASSERT_TRUE(settings::write_settings(s).ok());
  companions::CompanionsStore store;
  auto quon = companions::load_companion(store, "quon", companions::companion_settings(s));
  ASSERT_TRUE(quon) << quon.error().message;
  quon->mcp_tools = true;
  quon->connector_ids = {"api:" + connection_id};
  ASSERT_TRUE(companions::save_companion(store, *quon, companions::companion_settings(s)).ok());
}

// Every companion and connector operation passes; no run starts here.
class PollsAllowed final : public routines::RoutineHost {
 public:
  Result<void> check_companion(std::string_view) const override { return ok(); }
  Result<void> check_poll_operation(std::string_view, const routines::TriggerRequest&) const override { return ok(); }
  Result<routines::Routine> run_now(std::string_view) const override { return fail("No run starts here."); }
};

TEST(ConnectorPollsEndToEnd, AWatchOfAConnectedAppIsCheckedAndPolled) {
  test::RawHttpServer api([](const test::RawRequest&) {
    return test::RawReply::text(200, R"({"items":[{"id":7,"title":"Crash"}]})", {{"Content-Type", "application/json"}});
  });
  const std::string connection_id = random_hex(16);
  const auto watch = [&](std::string_view operation) {
    return fmt::format(
        R"({{"action":"set","about":"new issues in the tracker","done_when":"an issue is fixed","on":{{"kind":"app_item","connector":"{}","operation":"{}","input":{{"query_state":"open"}}}}}})",
        connection_id, operation);
  };
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    const Json& messages = body["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string role = it->value("role", "");
      if (role == "tool") return test::FakeProvider::chat_completion("tool said " + it->value("content", ""));
      if (role == "assistant") break;
    }
    // The person's message of this turn: the first text after the last answer.
    std::string asked;
    for (auto it = messages.rbegin(); it != messages.rend() && it->value("role", "") != "assistant"; ++it)
      if (it->value("role", "") == "user" && (*it)["content"].is_string() &&
          (*it)["content"].get<std::string>().starts_with("watch the tracker"))
        asked = (*it)["content"].get<std::string>();
    if (asked == "watch the tracker writes")
      return test::FakeProvider::chat_tool_calls({{"call-w", "check_back", watch("createIssue")}});
    if (asked == "watch the tracker")
      return test::FakeProvider::chat_tool_calls({{"call-r", "check_back", watch("listIssues")}});
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  seed_tracker(home, connection_id, api.port());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = *keyed.island;
  auto& workspace = *keyed.workspace;

  const std::string refused = text_of(island.call("chat_send", test::quon_chat_send_args("watch the tracker writes"), 60s));
  EXPECT_NE(refused.find("createIssue changes data. A poll can only use a read operation."), std::string::npos)
      << refused;

  const std::string set = text_of(island.call("chat_send", test::quon_chat_send_args("watch the tracker"), 60s));
  EXPECT_EQ(set.find("has no operation named"), std::string::npos) << set;
  const Json listed = workspace.call("check_back_list", {{"companionId", "quon"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump() << "\n" << set;

  // The scheduler's next pass reads the watched operation.
  ASSERT_TRUE(api.wait_for_requests(1, 90s)) << read_log(home);
  const auto requests = api.requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/issues?state=open");
}

// A routine of quon's polling the Tracker's listIssues with `state` closed, made before the start.
void seed_poll_routine(const test::ProgramHome& home, const std::string& connection_id) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  routines::TriggerRequest poll;
  poll.kind = routines::TriggerRequest::Kind::poll;
  poll.connector = connection_id;
  poll.operation = "listIssues";
  poll.input = {{"query_state", "closed"}};
  routines::RoutineServices services;
  services.host = std::make_shared<PollsAllowed>();
  auto made = routines::create_routine(services, "quon", "Closed issues", "Report closed issues", "", true, poll);
  ASSERT_TRUE(made) << made.error().message;
}

// The keys the home's poll trigger has seen, as stored.
std::string seen_keys(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = routines::RoutinesStore().open();
  if (!db) return "<no store>";
  auto st = db->prepare("SELECT seen FROM routine_triggers WHERE learned=1");
  if (!st || !st->step().value_or(false)) return "<not learned>";
  return st->text(0);
}

// The program on a home whose Tracker is a loopback API answering `answer` to every read, with
// quon's poll routine on it.
struct PolledTracker {
  explicit PolledTracker(std::string answer)
      : api([answer = std::move(answer)](const test::RawRequest&) {
          return test::RawReply::text(200, answer, {{"Content-Type", "application/json"}});
        }) {
    peer.set_handler([](const test::RecordedRequest& request) {
      if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
      return test::FakeProvider::chat_completion("nothing to do");
    });
    test::point_quon_at_gateway(home, peer.base_url());
    seed_tracker(home, connection_id, api.port());
    seed_poll_routine(home, connection_id);
    keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  }
  test::RawHttpServer api;
  const std::string connection_id = random_hex(16);
  test::FakeProvider peer;
  test::ProgramHome home;
  test::GatewayProgram keyed;
};

TEST(ConnectorPollsEndToEnd, ARoutinePollTriggerReadsItsOperation) {
  PolledTracker t(R"([{"id":"a"},{"id":"b"}])");
  ASSERT_TRUE(t.keyed.island);
  // The scheduler's first pass polls the trigger: it only learns what exists.
  ASSERT_TRUE(t.api.wait_for_requests(1, 90s)) << read_log(t.home);
  EXPECT_EQ(t.api.requests()[0].target, "/issues?state=closed");
}

// A GraphQL-like answer: the empty list under `data` does not end the search for items, and
// an edge without a key is known by its node, not by its cursor.
TEST(ConnectorPollsEndToEnd, APollFindsItemsPastAnEmptyNestedListAndKnowsAnEdgeByItsNode) {
  PolledTracker t(R"({"data":{"items":[]},"edges":[{"cursor":"c1","node":{"title":"t"}}]})");
  ASSERT_TRUE(t.keyed.island);
  ASSERT_TRUE(t.api.wait_for_requests(1, 90s)) << read_log(t.home);
  // The first 20 hex digits of the SHA-256 of {"title":"t"}.
  const std::string expected = R"(["fd32f01954a82d819243"])";
  EXPECT_TRUE(test::eventually([&] { return seen_keys(t.home) == expected; }, 30s)) << seen_keys(t.home);
}

}  // namespace
}  // namespace qv
