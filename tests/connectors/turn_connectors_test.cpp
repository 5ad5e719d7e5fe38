// The outside tools gathered at a turn's start, against real stdio MCP servers: only what the
// companion admits by its exact key, mcp.json's servers first, then saved MCP connections, then
// web-API operations; denied tools and operations left out; a failing connection kept as its
// status; an unreadable API description failing the whole gathering; a large catalogue
// reached through search and call.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connectors/connectors.h"
#include "app/connectors/turn_connectors.h"
#include "app/core/random.h"
#include "app/mcp/tool_rules.h"
#include "tests/connectors/entries.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

// Builds the entry for the scripted server, whose behaviour the arguments choose: "tools" serves
// search, delete_item and update, while "many" with a number serves that many tools. It is used
// both in mcp.json and as the document of a saved connection.
OrderedJson server_command(const std::vector<std::string>& args) {
  OrderedJson entry = OrderedJson::object();
  entry["command"] = qv::test::node_program();
  OrderedJson all = OrderedJson::array();
  // The script's path has to come first, since node runs its first argument and passes the rest on
  // to the script.
  all.push_back(qv::test::clients_path("mcp_connector_server.mjs"));
  for (const auto& a : args) all.push_back(a);
  entry["args"] = std::move(all);
  return entry;
}

// Holds what one gathering needs. A test changes `companion`, calls save() and then gather(),
// which hands over only the companion's id, so an unsaved change has no effect. `dirs` is declared
// first, so it is built before the other members and destroyed after them.
struct Gathering {
  qv::test::TempAppDirs dirs;
  AsyncRuntime rt{2, 2};
  companions::CompanionsStore store;
  companions::Companion companion;
  test::ListedCredentials credentials;

  Gathering() {
    std::filesystem::create_directories(dirs.data());
    companion = test::mira();
    companion.mcp_tools = true;
    save();
  }
  void save() {
    auto stored = companions::save_companion(store, companion, companions::CompanionSettings{});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // Keeps the companion as the store returned it, so that the next change and save start from
    // the stored state.
    companion = std::move(stored).value();
  }
  void write_config(const OrderedJson& servers) {
    std::ofstream(dirs.data() / "mcp.json") << OrderedJson{{"mcpServers", servers}}.dump();
  }
  // Only builds the connection; save(c) has to store it before a gathering can find it. The random
  // id keeps connections apart even under equal names.
  ApiConnection connection(std::string name, std::string kind, OrderedJson document, bool enabled = true) {
    ApiConnection c;
    c.id = random_hex(16);
    c.name = std::move(name);
    c.kind = std::move(kind);
    // An MCP connection is started from the command in its document, so it has no endpoint.
    c.endpoint = c.kind == "mcp" ? "" : "https://api.example.com";
    c.enabled = enabled;
    c.document = std::move(document);
    return c;
  }
  // For an MCP connection this also stores a credentials entry, an empty JSON object, under a key
  // made from the connection's id.
  void save(const ApiConnection& c) {
    ASSERT_TRUE(write_connection_row(c).ok());
    if (c.kind == "mcp") credentials.store->put("connector-mcp-" + c.id, "{}");
  }
  Result<TurnConnectors> gather() {
    TurnConnectorServices services;
    services.companions = &store;
    services.runtime = &rt;
    services.data_dir = dirs.data();
    services.check.store = credentials.credentials;
    // The coroutine runs on the runtime's threads while the test thread waits in get(), so
    // `services` and `companion` stay alive until it has finished.
    return asio::co_spawn(rt.executor(), collect_connector_tools(services, companion.id), asio::use_future).get();
  }
};

// One reading and one writing operation, so a policy can deny one of them and leave the other to
// be found.
const char* const kTwoOperations = R"({"openapi":"3.0.0","paths":{
  "/items":{"get":{"operationId":"listItems","summary":"Lists items."},
            "post":{"operationId":"addItem","summary":"Adds one."}}}})";

std::vector<std::string> names(const std::vector<OrderedJson>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d["name"]);
  return out;
}

TEST(TurnConnectors, ACompanionWithoutConnectorsReadsNothing) {
  Gathering g;
  // The broken file works as a probe: a gathering that read it would fail, so a successful one
  // shows that it was not touched.
  std::ofstream(g.dirs.data() / "mcp.json") << "not json";
  g.companion.connector_ids = {"mcp:files"};
  g.companion.mcp_tools = false;
  g.save();
  auto off = g.gather();
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_FALSE(off->companion_id);
  EXPECT_TRUE(off->tools.empty() && off->catalog.empty() && off->sessions.empty());
  g.companion.mcp_tools = true;
  // The second case turns the switch on and empties the list; either condition alone has to stop
  // the gathering.
  g.companion.connector_ids.clear();
  g.save();
  auto none = g.gather();
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->companion_id);

  g.companion.connector_ids = {"mcp:files"};
  g.save();
  // The counter-check: with the switch on and an id listed, the same file produces the error, so
  // the two successes above were not due to it being tolerated.
  EXPECT_EQ(g.gather().error().message.rfind("Invalid MCP JSON", 0), 0u) << "now mcp.json is read";
}

TEST(TurnConnectors, OnlyAdmittedServersConnectionsAndOperationsAreGathered) {
  Gathering g;
  // The two names differ only in case, which shows that a key is matched exactly.
  g.write_config({{"Files", server_command({"tools"})}, {"files", server_command({"tools"})}});
  ApiConnection tracker = g.connection("Tracker", "mcp", server_command({"tools"}));
  tracker.policies = {{"update", "deny"}};
  ApiConnection items = g.connection("Items", "openapi", OrderedJson::parse(kTwoOperations));
  items.policies = {{"addItem", "deny"}};
  // Admitted by its id like the others, but disabled, so it must add neither operations nor a
  // status.
  ApiConnection off = g.connection("Off", "openapi", OrderedJson::parse(kTwoOperations), false);
  // The command does not exist, so starting it fails; this has to end as a status and an error
  // text while the rest is still gathered.
  ApiConnection broken = g.connection("Broken", "mcp", OrderedJson{{"command", "/nonexistent/qv-mcp-server"}});
  for (const auto* c : {&tracker, &items, &off, &broken}) g.save(*c);
  g.companion.connector_ids = {"mcp:Files", "api:" + tracker.id, "api:" + items.id, "api:" + off.id,
                               "api:" + broken.id};
  g.save();

  auto record = g.gather();
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->companion_id, g.companion.id);
  std::vector<std::string> statuses;
  for (const auto& s : record->statuses) statuses.push_back(s.name + " " + s.state);
  ASSERT_EQ(record->statuses.size(), 3u) << "Files, then the two MCP connections";
  EXPECT_EQ(statuses[0], "Files connected") << "mcp:Files admits Files, never files";
  // Sorted because the test does not fix which of the two MCP connections comes first.
  std::vector<std::string> connections(statuses.begin() + 1, statuses.end());
  std::sort(connections.begin(), connections.end());
  EXPECT_EQ(connections, (std::vector<std::string>{"Broken error", "Tracker connected"}));
  ASSERT_EQ(record->errors.size(), 1u);
  EXPECT_EQ(record->errors[0].rfind("MCP Broken: ", 0), 0u);
  // Only connected servers have a session, so Broken is left out and Tracker has index 1 wherever
  // its status stands.
  ASSERT_EQ(record->sessions.size(), 2u);
  EXPECT_EQ(record->sessions[0].name, "Files");
  EXPECT_EQ(record->sessions[1].name, "Tracker");

  // mcp.json's three tools, the connection's two not denied, then the admitted operation.
  const std::vector<std::string> expected = {
      mcp::offered_tool_name("Files", "search"), mcp::offered_tool_name("Files", "delete_item"),
      mcp::offered_tool_name("Files", "update"), mcp::mcp_tool_name(tracker.id, "search"),
      mcp::mcp_tool_name(tracker.id, "delete_item"), record->operations.at(0).tool_name};
  EXPECT_EQ(names(record->catalog), expected);
  EXPECT_EQ(names(record->tools), expected) << "few enough to offer directly";
  ASSERT_EQ(record->operations.size(), 1u) << "addItem is denied, the disabled connection admits nothing";
  EXPECT_EQ(record->operations[0].operation.id, "listItems");
  // A route is the index into `sessions` and the tool's own name on that server: {1, "search"}
  // leads to Tracker's search.
  EXPECT_EQ(record->routes.at(mcp::mcp_tool_name(tracker.id, "search")), (ToolRoute{1, "search"}));
  EXPECT_FALSE(record->routes.contains(mcp::mcp_tool_name(tracker.id, "update"))) << "a denied tool has no route";
  // Entry 3 is Tracker's search, after the three tools of Files. Its definition must not carry the
  // members "policy" and "operation".
  EXPECT_FALSE(record->catalog[3].contains("policy"));
  EXPECT_FALSE(record->catalog[3].contains("operation"));
}

TEST(TurnConnectors, AnUnreadableApiDescriptionFailsTheGathering) {
  Gathering g;
  ApiConnection bad = g.connection("Bad", "openapi", OrderedJson::parse(R"({"openapi":"3.0.0"})"));
  // No mcp.json is written in this test, so a missing file must count as having no servers and
  // must not replace the expected error.
  g.save(bad);
  g.companion.connector_ids = {"api:" + bad.id};
  g.save();
  EXPECT_EQ(g.gather().error().message, "The API description has no paths.");
}

TEST(TurnConnectors, ALargeCatalogueIsReachedThroughSearchAndCall) {
  Gathering g;
  g.write_config({{"many", server_command({"many", "40"})}});
  g.companion.connector_ids = {"mcp:many"};
  g.save();
  auto record = g.gather();
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(names(record->tools), (std::vector<std::string>{"connector_search", "connector_call"}));
  // The catalogue and the routes keep all 40 tools; only the list offered to the model shrinks to
  // two.
  EXPECT_EQ(record->catalog.size(), 40u);
  EXPECT_EQ(record->routes.size(), 40u);
}

}  // namespace
}  // namespace qv::connectors
