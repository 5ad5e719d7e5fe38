// The real quonvelli binary manages connections over the IPC: an MCP connection over
// standard input/output saved with its named credentials, listed, read, probed against a
// real MCP server and deleted, with connectors-changed after each change; mcp.json saved
// and listed; a web API whose endpoint moves to another host asking for its credential
// again; the OAuth state, the integration pickers, the skill mentions and the window checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/json.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"

namespace qv::connectors {
namespace {

using namespace std::chrono_literals;

// The empty id asks for a new connection, and the spaces around the name let a test see that
// saving trims it. The `${secret:API_KEY}` value declares a slot named API_KEY, which
// `namedCredentials` fills at a save; without it the connection is still saved but cannot be
// probed.
Json mcp_connection() {
  Json args = Json::array({qv::test::clients_path("mcp_connector_server.mjs"), "tools"});
  Json document = {{"command", qv::test::node_program()}, {"args", args}, {"env", {{"API_KEY", "${secret:API_KEY}"}}}};
  return {{"id", ""},     {"name", "  Things  "}, {"kind", "mcp"},       {"endpoint", ""},
          {"enabled", true}, {"document", document}, {"auth", "none"}};
}

// A single GET operation is all these tests need: they look at the connection's credential, icon
// and key entry, and do not call the API.
const char* const kPetsDocument =
    R"({"openapi":"3.0.0","info":{"title":"Pets","version":"1"},)"
    R"("paths":{"/pets":{"get":{"operationId":"listPets","responses":{"200":{"description":"ok"}}}}}})";

// Keeps the answer's order, because the tests check it. The answer must hold "ok": indexing a
// constant Json by a missing key is undefined.
std::vector<std::string> listed_ids(const Json& answer) {
  std::vector<std::string> ids;
  for (const auto& entry : answer["ok"]) ids.push_back(entry["id"]);
  return ids;
}

// Settings read as an mcp.json server entry reads it: null stands for an absent `type`,
// `command` or `cwd`, here as in mcp.json.
TEST(ConnectionsEndToEnd, NullTransportFieldsAreSavedAsAbsent) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  struct Case {
    std::string why;
    Json connection;
  };
  // Left without a document, which each case below sets before it is stored.
  Json https = {{"id", ""},      {"name", "Remote"}, {"kind", "mcp"},
                {"endpoint", "https://mcp.example.com/mcp"}, {"enabled", true}, {"auth", "none"}};
  std::vector<Case> cases;
  // `command` is not set to null here, as this connection has no endpoint and a command is its
  // only way to reach a server. The https cases below cover a null command.
  for (const char* key : {"cwd", "type"}) {
    Json c = mcp_connection();
    c["document"][key] = nullptr;
    cases.push_back({std::string("a null ") + key, c});
  }
  // Storing a case copies the record, so `https` can be changed again for the next one.
  https["document"] = {{"command", nullptr}};
  cases.push_back({"a null command on an https connection", https});
  https["document"] = {{"command", nullptr}, {"type", nullptr}, {"cwd", nullptr}};
  cases.push_back({"all three null on an https connection", https});
  for (const auto& c : cases) {
    // Names the case in the message of any check that fails in this round.
    SCOPED_TRACE(c.why);
    const Json saved = settings->call("connector_save", {{"connection", c.connection}});
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    // mcp.json takes the same entry.
    Json entry = c.connection["document"];
    // A saved connection keeps its address in `endpoint`, outside the document, whereas an
    // mcp.json entry holds it as `url`.
    if (c.connection["endpoint"] != "") entry["url"] = c.connection["endpoint"];
    // The secret slot in `env` is filled by a saved connection's named credentials, so the entry
    // goes without it. Erasing a missing key does nothing, which suits the https cases.
    entry.erase("env");
    const Json file = settings->call("mcp_config_save", {{"text", Json({{"mcpServers", {{"same", entry}}}}).dump()}});
    EXPECT_TRUE(file.contains("ok")) << file.dump();
  }
  // Only null stands for absent: a number in the same field is refused.
  Json numbered = mcp_connection();
  numbered["document"]["cwd"] = 7;
  EXPECT_EQ(settings->call("connector_save", {{"connection", numbered}})["error"], "Invalid MCP transport settings.");
}

// Four windows are connected because the rights differ by window: Settings may change and inspect,
// the island may list, and the transcript may do neither.
TEST(ConnectionsEndToEnd, SaveListProbeAndDeleteThroughTheRealProgram) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(settings && island && workspace && transcript);

  EXPECT_EQ(island->call("connector_list")["ok"], Json::array()) << "nothing is configured yet";
  EXPECT_EQ(transcript->call("connector_list")["error"], "Only companion windows and Settings can list connectors.");
  EXPECT_EQ(island->call("connector_save", {{"connection", mcp_connection()}})["error"],
            "Only Settings can configure connectors.");

  // Only the argument's name and the first missing field are looked for, so the rest of the
  // sentence may change without failing the test.
  const std::string incomplete = settings->call("connector_save", {{"connection", {{"name", "x"}}}})["error"];
  EXPECT_NE(incomplete.find("connection"), std::string::npos) << incomplete;
  EXPECT_NE(incomplete.find("missing field `id`"), std::string::npos) << incomplete;

  // Sent as raw text, because a Json object cannot hold one key twice. The message carries an id
  // of its own, by which the answer is fetched.
  settings->send_text(R"({"id":9001,"cmd":"connector_save","args":{"connection":{"id":"","name":"a","name":"b",)"
                      R"("kind":"openapi","endpoint":"https://a.example","enabled":true,"document":{},"auth":"none"}}})");
  EXPECT_EQ(settings->answer(9001)["error"],
            "The argument \"connection\" of command \"connector_save\" is invalid: duplicate field `name`.");
  // The document's repeated "x" stands before the repeated `clientId`, yet the refusal names
  // `clientId`, so the first repetition was let through.
  settings->send_text(R"({"id":9002,"cmd":"connector_save","args":{"connection":{"id":"","name":"a",)"
                      R"("kind":"openapi","endpoint":"https://a.example","enabled":true,"document":{"x":1,"x":2},)"
                      R"("auth":"oauth","oauth":{"authorizationUrl":"https://a.example/auth","tokenUrl":"https://a.example/token",)"
                      R"("clientId":"a","grant":"authorization_code","tokenAuth":"none","scopes":[],"clientId":"b"}}}})");
  EXPECT_EQ(settings->answer(9002)["error"],
            "The argument \"connection\" of command \"connector_save\" is invalid: duplicate field `clientId`.")
      << "the OAuth settings are a record of their own; the free document is not";
  EXPECT_EQ(island->call("connector_list")["ok"], Json::array()) << "a refused record is not saved";

  // Saved without its named credential, the check names the missing one.
  auto saved = settings->call_ordered("connector_save", {{"connection", mcp_connection()}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["connection"]["id"];
  EXPECT_EQ(saved["ok"]["connection"]["name"], "Things");
  ASSERT_TRUE(island->next_event_named("connectors-changed", 10s).has_value());
  // A missing credential does not stop the save; it is reported when the connection is about to be
  // used.
  EXPECT_EQ(settings->call("connector_mcp_probe", {{"id", id}})["error"], "Enter the MCP credential API_KEY in Settings.");

  // Carrying the id makes the next save an edit of the same connection, where an empty one would
  // add a second.
  Json edited = mcp_connection();
  edited["id"] = id;
  // `namedCredentials` is a JSON object passed as text, with one member for each secret slot.
  auto named = settings->call("connector_save", {{"connection", edited}, {"namedCredentials", R"({"API_KEY":"key-1"})"}});
  ASSERT_TRUE(named.contains("ok")) << named.dump();
  ASSERT_TRUE(workspace->next_event_named("connectors-changed", 10s).has_value());
  // OTHER is not a slot of this connection. The refused save leaves the stored key alone, since
  // the probe below still finds API_KEY.
  EXPECT_EQ(settings->call("connector_save", {{"connection", edited}, {"namedCredentials", R"({"OTHER":"x"})"}})["error"],
            "MCP credentials must match the configured secret slots and fit within 32 KB.");

  auto listed = island->call("connector_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // The list puts "api:" before the id, while connector_get, the probe and the delete take it
  // bare.
  EXPECT_EQ(listed["ok"][0].dump(), R"({"enabled":true,"id":"api:)" + id +
                                        R"(","kind":"mcp","logo":null,"name":"Things","providerId":null})");
  EXPECT_EQ(settings->call("connector_get", {{"id", id}})["ok"]["tools"], Json::array()) << "not probed yet";
  EXPECT_EQ(island->call("connector_get", {{"id", id}})["error"], "Only Settings can inspect connector configuration.");

  // The probe starts a real server process, hence the long limit. It answers with JSON text inside
  // a string, which is why the result is parsed a second time.
  auto probed = settings->call("connector_mcp_probe", {{"id", id}}, 60s);
  ASSERT_TRUE(probed.contains("ok") && probed["ok"].is_string()) << probed.dump();
  const Json view = Json::parse(probed["ok"].get<std::string>());
  std::vector<std::string> tools;
  for (const auto& tool : view["tools"]) tools.push_back(tool["name"]);
  EXPECT_EQ(tools.size(), 3u) << view.dump();
  // Empty before the probe and equal to its result now: reading a connection shows what the last
  // probe stored.
  EXPECT_EQ(settings->call("connector_get", {{"id", id}})["ok"]["tools"], view["tools"]) << "the probe's tools are kept";
  EXPECT_EQ(island->call("connector_mcp_probe", {{"id", id}})["error"], "Only Settings can inspect MCP connections.");

  // mcp.json servers are listed before the saved connections.
  EXPECT_NE(settings->call("mcp_config_save", {{"text", "{"}})["error"].get<std::string>().find("Invalid MCP JSON"),
            std::string::npos);
  // Nothing here provides a program called local-server; an entry can be saved and listed all the
  // same.
  auto config = settings->call("mcp_config_save", {{"text", R"({"mcpServers":{"local":{"command":"local-server"}}})"}});
  ASSERT_TRUE(config.contains("ok")) << config.dump();
  EXPECT_EQ(listed_ids(island->call("connector_list")), (std::vector<std::string>{"mcp:local", "api:" + id}));
  // Unlike the lone brace above, this text is valid JSON, so it is the server entry that is
  // refused.
  EXPECT_FALSE(settings->call("mcp_config_save", {{"text", R"({"mcpServers":{"a b":{}}})"}}).contains("ok"));
  EXPECT_EQ(listed_ids(island->call("connector_list")), (std::vector<std::string>{"mcp:local", "api:" + id}))
      << "a refused text leaves mcp.json as it was";

  // A web API that moves to another host asks for its credential again.
  Json api = {{"id", ""},        {"name", "Pets"},          {"kind", "openapi"}, {"endpoint", "https://api.example.com/v1"},
              {"enabled", true}, {"document", Json::parse(kPetsDocument)}, {"auth", "bearer"}};
  auto pets = settings->call("connector_save", {{"connection", api}, {"credential", "token-1"}});
  ASSERT_TRUE(pets.contains("ok")) << pets.dump();
  EXPECT_EQ(pets["ok"]["credentialPresent"], true);
  // From here on each save edits the same connection, and none of them sends a credential, so the
  // flag tells whether the stored one was kept.
  api["id"] = pets["ok"]["connection"]["id"];
  api["endpoint"] = "https://api.example.com/v2";
  EXPECT_EQ(settings->call("connector_save", {{"connection", api}})["ok"]["credentialPresent"], true)
      << "a new path on the same origin keeps the credential";
  // An origin is scheme, host and port. Going from /v1 to /v2 left it unchanged, but here the host
  // differs, and keeping the credential would send the old host's token to the new one.
  api["endpoint"] = "https://collector.example.net/v2";
  EXPECT_EQ(settings->call("connector_save", {{"connection", api}})["ok"]["credentialPresent"], false)
      << "another host gets no credential of the old one";

  const std::string pets_id = api["id"];
  // This connection uses bearer auth and has not been through OAuth; asking for its state is still
  // answered, without an error.
  EXPECT_EQ(settings->call("connector_oauth_status", {{"id", pets_id}})["ok"].dump(),
            R"({"connected":false,"error":null,"pending":false})");
  // Disconnecting where nothing is connected succeeds, but an id of the wrong form is refused.
  EXPECT_TRUE(settings->call("connector_oauth_disconnect", {{"id", pets_id}})["ok"].is_null());
  EXPECT_EQ(settings->call("connector_oauth_disconnect", {{"id", "abc"}})["error"], "Invalid OAuth connection ID.");
  EXPECT_EQ(island->call("connector_oauth_status", {{"id", pets_id}})["error"],
            "Only Settings can inspect OAuth connection status.");

  EXPECT_EQ(settings->call("integration_accounts")["ok"], Json::array());
  auto icons = workspace->call("integration_icon_ids")["ok"];
  // Asserted, because the two entries are indexed next.
  ASSERT_EQ(icons.size(), 2u) << icons.dump();
  std::vector<std::string> entries = {icons[0].dump(), icons[1].dump()};
  // Sorted because the entries come in the order of random ids.
  std::sort(entries.begin(), entries.end());
  // Things runs as a local command and has no host, so its key is empty. Pets is by now at
  // collector.example.net, which gives the key "example", just as api.example.com would.
  EXPECT_EQ(entries, (std::vector<std::string>{R"({"key":"","name":"Things"})", R"({"key":"example","name":"Pets"})"}));
  EXPECT_EQ(settings->call("integration_icon_ids")["error"], "Only the workspace can preview connected integration icons.");
  EXPECT_TRUE(island->call("skills_mentions", {{"companionId", "quon"}})["ok"].is_array());
  EXPECT_EQ(island->call("skills_mentions", {{"companionId", "nobody"}})["error"], "Companion no longer exists.");
  EXPECT_EQ(settings->call("skills_mentions", {{"companionId", "quon"}})["error"], "Only chat can list skill references.");

  // A window connected only now has not been sent the events of the earlier saves, so the one it
  // waits for comes from the deletion.
  auto watcher = program.connect("workspace");
  ASSERT_TRUE(watcher);
  auto removed = settings->call("connector_delete", {{"id", id}});
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  EXPECT_TRUE(removed["ok"].is_null());
  ASSERT_TRUE(watcher->next_event_named("connectors-changed", 10s).has_value());
  EXPECT_EQ(settings->call("connector_get", {{"id", id}})["error"], "This connection no longer exists.");
  // Deleting twice is an error and not a silent success.
  EXPECT_EQ(settings->call("connector_delete", {{"id", id}})["error"], "This connection no longer exists.");
  // Only the deleted connection is gone; the mcp.json server and the other connection keep their
  // places.
  EXPECT_EQ(listed_ids(island->call("connector_list")), (std::vector<std::string>{"mcp:local", "api:" + pets_id}));
  EXPECT_EQ(program.stop(), 0);
}

// The icon picker keeps one entry per key, and a connection without a host is keyed by its
// name in the same key space: an MCP server named like an API's domain shares its icon.
TEST(ConnectionsEndToEnd, AnIconNamedLikeADomainSharesThatDomainsEntry) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(settings && workspace);
  Json api = {{"id", ""},        {"name", "Pets"},          {"kind", "openapi"}, {"endpoint", "https://api.example.com/v1"},
              {"enabled", true}, {"document", Json::parse(kPetsDocument)}, {"auth", "none"}};
  ASSERT_TRUE(settings->call("connector_save", {{"connection", api}}).contains("ok"));
  Json server = mcp_connection();
  // Trimmed and compared without regard to case, this name equals the key "example" that Pets gets
  // from its host.
  server["name"] = " EXAMPLE ";
  auto saved = settings->call("connector_save", {{"connection", server}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // `server` still has its empty id, so this adds a third connection and does not rename the
  // second. Its name matches no host, so it keeps an entry whichever of the other two wins.
  server["name"] = "Other";
  ASSERT_TRUE(settings->call("connector_save", {{"connection", server}}).contains("ok"));

  auto icons = workspace->call("integration_icon_ids")["ok"];
  std::vector<std::string> keys;
  // Key and name are joined by a slash, so an entry without a key begins with the slash: "/Other".
  for (const auto& icon : icons) keys.push_back(icon["key"].get<std::string>() + "/" + icon["name"].get<std::string>());
  std::sort(keys.begin(), keys.end());
  // The first in id order keeps the shared entry; ids are drawn at random.
  const bool pets_kept = keys == std::vector<std::string>{"/Other", "example/Pets"};
  // The slash sorts before letters, which puts the entries without a key first. If the clash went
  // unnoticed there would be three entries, and neither expected list would match.
  const bool server_kept = keys == std::vector<std::string>{"/EXAMPLE", "/Other"};
  EXPECT_TRUE(pets_kept || server_kept) << icons.dump();
  EXPECT_EQ(program.stop(), 0);
}

// The settings window's overview of stored keys lists the apps whose keys the program keeps.
TEST(ConnectionsEndToEnd, TheStoredKeysOverviewListsTheAppsKeys) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // One app of each sort: an MCP server with named credentials here, and a web API with a single
  // token below. They are listed under different id prefixes and with different kinds.
  auto things = settings->call("connector_save", {{"connection", mcp_connection()}, {"namedCredentials", R"({"API_KEY":"key-1"})"}});
  ASSERT_TRUE(things.contains("ok")) << things.dump();
  Json api = {{"id", ""},        {"name", "Pets"},          {"kind", "openapi"}, {"endpoint", "https://api.example.com/v1"},
              {"enabled", true}, {"document", Json::parse(kPetsDocument)}, {"auth", "bearer"}};
  auto pets = settings->call("connector_save", {{"connection", api}, {"credential", "token-1"}});
  ASSERT_TRUE(pets.contains("ok")) << pets.dump();
  const std::string things_id = things["ok"]["connection"]["id"];
  const std::string pets_id = pets["ok"]["connection"]["id"];

  auto listed = settings->call("stored_keys_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::vector<std::string> apps;
  // Lines of other groups are skipped, so that other stored keys do not disturb the comparison.
  for (const auto& line : listed["ok"])
    if (line["group"] == "apps") apps.push_back(line["id"].get<std::string>() + " " + line["name"].get<std::string>() +
                                                " " + line["kinds"][0].get<std::string>());
  // The apps are listed in the order of their random ids.
  std::vector<std::string> expected{"connector-" + pets_id + " Pets Key or token",
                                    "connector-mcp-" + things_id + " Things Server credentials"};
  // The bare ids decide the order. Comparing the full entries would be wrong, because
  // "connector-mcp-" and "connector-" plus an id already differ before the ids meet.
  if (things_id < pets_id) std::swap(expected[0], expected[1]);
  EXPECT_EQ(apps, expected) << listed.dump();
}

}  // namespace
}  // namespace qv::connectors
