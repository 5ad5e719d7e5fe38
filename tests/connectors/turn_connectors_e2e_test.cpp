// A companion's outside tools through the real quonvelli binary: each turn gathers the
// admitted servers of mcp.json, offers a small catalogue directly and a large one through
// connector_search and connector_call, a server whose entry is edited during the turn refuses
// the next call, and the turn's window sees each connector card arrive.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connectors/connectors.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/core/sqlite.h"
#include "app/mcp/tool_rules.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The optional extra_arg goes last in the argument list, so two entries can describe the same
// server under the same name and still differ in their text. The test that edits mcp.json during a
// turn depends on that difference.
OrderedJson everything_entry(std::string extra_arg = "") {
  auto args = test::everything_stdio_args();
  if (!extra_arg.empty()) args.push_back(std::move(extra_arg));
  return OrderedJson{{"command", test::node_program()}, {"args", args}};
}

// The arguments "many" and "40" tell the script to serve 40 tools, enough to push a turn from
// offering tools by name to offering search and call.
OrderedJson many_entry() {
  return OrderedJson{{"command", test::node_program()},
                     {"args", {test::clients_path("mcp_connector_server.mjs"), "many", "40"}}};
}

// Where the program reads mcp.json.
std::filesystem::path config_path(const test::ProgramHome& home) {
  // app_data_dir() is asked in the test process while APPDATA points into the home, so the test
  // writes to the folder that the program started on this home reads.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  // An output stream does not create missing folders, and write_config does not check whether its
  // stream opened, so the folder has to exist before the first write.
  std::filesystem::create_directories(app_data_dir());
  return app_data_dir() / "mcp.json";
}

// Each call replaces the whole file, so a server left out of `servers` is gone for the next turn.
// The stream is a temporary that closes at the end of the statement, so the text is complete on
// disk when the function returns.
void write_config(const std::filesystem::path& path, OrderedJson servers) {
  std::ofstream(path) << OrderedJson{{"mcpServers", std::move(servers)}}.dump();
}

// Gives the companion "quon" exactly these connector ids, replacing the list it had. Ids of
// mcp.json servers start with "mcp:" and those of saved connections with "api:". It returns void
// because the ASSERT macros need that, and a failed one leaves only this helper.
void admit(const test::ProgramHome& home, std::vector<std::string> ids) {
  // Both variables are set before the first load, so that settings and companions come from the
  // test's home and not from the folders of whoever runs the test.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  companions::CompanionsStore store;
  auto quon = companions::load_companion(store, "quon", companions::companion_settings(s));
  ASSERT_TRUE(quon) << quon.error().message;
  // The switch and the list work together: with mcp_tools off, or with an empty list, a turn
  // gathers no connectors.
  quon->mcp_tools = true;
  quon->connector_ids = std::move(ids);
  ASSERT_TRUE(companions::save_companion(store, *quon, companions::companion_settings(s)).ok());
}

// What the model has seen of this turn: the person's message and the tool results after it.
struct TurnSoFar {
  // Stays empty when none of the known messages occurs in the request.
  std::string asked;
  // Oldest first, so size() tells the scripted model which round it is in and back() is the latest
  // result.
  std::vector<std::string> results;
};

// Walks back from the newest message and stops at the first known question, which keeps the
// results of earlier turns out. For example, with user "echo please", tool A, user "search
// please", tool B, it returns asked "search please" and results {B}.
TurnSoFar turn_so_far(const Json& messages) {
  // The walk stops only at these texts. A test that sends a new message and relies on `asked`, or
  // shares a conversation with earlier turns, has to add its text here, or the walk runs on into
  // older turns.
  static const std::vector<std::string> kAsks = {"echo please",     "search please",      "edit mid-turn",
                                                 "what time is it", "echo for the window", "echo twice"};
  TurnSoFar t;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string role = it->value("role", "");
    // The walk goes backwards, so inserting at the front restores the order in which the tools
    // answered.
    if (role == "tool") t.results.insert(t.results.begin(), it->value("content", ""));
    // The type is checked before get<std::string>(), which would throw on content that is an array
    // or null.
    if (role == "user" && (*it)["content"].is_string() &&
        std::find(kAsks.begin(), kAsks.end(), (*it)["content"].get<std::string>()) != kAsks.end()) {
      t.asked = (*it)["content"];
      break;
    }
  }
  return t;
}

// An answer without "ok" comes back as its whole JSON, so a failed comparison in a test prints the
// program's error instead of an empty text.
std::string text_of(const Json& answer) {
  return answer.contains("ok") ? answer["ok"].value("text", "") : answer.dump();
}

// One turn whose first `approvals` waiting cards the island allows, as the person would.
std::string turn(test::WsClient& island, std::string query, int approvals) {
  // The message is sent without waiting for its answer. The turn cannot finish until this same
  // client has allowed the cards, so the answer is collected by id only at the end.
  const long long id = island.send("chat_send", test::quon_chat_send_args(std::move(query)));
  std::set<std::string> decided;  // a card allowed a moment ago may still be listed
  for (int i = 0; i < approvals; ++i) {
    std::string request;
    // Up to 600 tries with a pause of 100 ms give each card about a minute to appear. An error
    // answer counts as an empty list and is simply asked again.
    for (int tries = 0; tries < 600 && request.empty(); ++tries) {
      const Json pending = island.call("approval_pending");
      for (const auto& card : pending.value("ok", Json::array()))
        if (request.empty() && !decided.contains(card.value("requestId", ""))) request = card["requestId"];
      if (request.empty()) std::this_thread::sleep_for(100ms);
    }
    // The function returns a string and so cannot use ASSERT; the explanation takes the place of
    // the reply and shows up in the caller's comparison.
    if (request.empty()) return "no approval card came";
    // Remembered before the decision is sent, so the next round of the loop waits for a new card
    // and does not answer this one twice.
    decided.insert(request);
    const Json decided =
        island.call("approval_decision", {{"requestId", request}, {"decision", "allow"}, {"reason", nullptr}});
    if (!decided.contains("ok")) return decided.dump();
  }
  return text_of(island.answer(id, 90s));
}

TEST(TurnConnectorsEndToEnd, TurnsCallTheirAdmittedServersDirectlyOrThroughSearch) {
  const std::string echo = mcp::offered_tool_name("everything", "echo");
  const std::string t39 = mcp::offered_tool_name("many", "t39");
  test::ProgramHome home;
  const std::filesystem::path config = config_path(home);
  // Guards `offered`, which the provider's handler appends to while the program runs and which the
  // test body reads between turns.
  std::mutex mu;
  std::vector<Json> offered;  // each request's tool names
  test::FakeProvider peer;
  // The scripted model keeps no state of its own: which step comes next follows only from the
  // question and the number of tool results in the request.
  peer.set_handler([&](const test::RecordedRequest& request) {
    // Answered before anything is recorded. This keeps offered[i] in step with entry i of
    // without_quick_lines(peer.requests()), and the schema check further down uses one index for
    // both.
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    {
      std::lock_guard lock(mu);
      Json names = Json::array();
      for (const auto& t : body.value("tools", Json::array())) names.push_back(t["function"]["name"]);
      offered.push_back(names);
    }
    const TurnSoFar t = turn_so_far(body["messages"]);
    // Calls back() on the results, so it may be used only after a branch has ruled out the empty
    // case.
    const auto done = [&] { return test::FakeProvider::chat_completion("tool said " + t.results.back()); };
    if (t.asked == "echo please") {
      if (t.results.empty())
        return test::FakeProvider::chat_tool_calls({{"c1", echo, R"({"message":"hi there"})"}});
      return done();
    }
    if (t.asked == "search please") {
      if (t.results.empty())
        return test::FakeProvider::chat_tool_calls({{"s1", "connector_search", R"({"query":"many t39"})"}});
      // Doubled braces are literal braces to fmt, so the arguments become {"tool":"<name of
      // t39>","arguments":{}}.
      if (t.results.size() == 1)
        return test::FakeProvider::chat_tool_calls(
            {{"s2", "connector_call", fmt::format(R"({{"tool":"{}","arguments":{{}}}})", t39)}});
      return done();
    }
    if (t.asked == "edit mid-turn") {
      if (t.results.empty())
        return test::FakeProvider::chat_tool_calls({{"e1", echo, R"({"message":"first"})"}});
      if (t.results.size() == 1) {
        // The file is rewritten while the provider is answering. The first call has already
        // returned its result and the second has not been requested yet, so the edit is certain to
        // fall between the two.
        write_config(config, {{"everything", everything_entry("--changed")}});
        return test::FakeProvider::chat_tool_calls({{"e2", echo, R"({"message":"second"})"}});
      }
      // Both results go into one reply, which lets the test check the successful call and the
      // refused one from the text of a single turn.
      return test::FakeProvider::chat_completion("results: " + t.results[0] + " | " + t.results[1]);
    }
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::point_quon_at_gateway(home, peer.base_url());
  // "mcp:many" is admitted although mcp.json does not list that server yet. The first turn has to
  // work with the one server that is there, and the second needs only a change of the file.
  admit(home, {"mcp:everything", "mcp:many"});
  write_config(config, {{"everything", everything_entry()}});
  auto keyed = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(keyed.island);
  auto& island = *keyed.island;

  // A small catalogue is offered by name; each call waits for the person's approval, and the
  // model reads the tool's text as the server wrote it.
  const std::string echoed = turn(island, "echo please", 1);
  EXPECT_EQ(echoed, "tool said Echo: hi there");
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(offered.empty());
    // offered[0] belongs to the first request of the first turn, before any tool has answered.
    EXPECT_NE(std::find(offered[0].begin(), offered[0].end(), echo), offered[0].end()) << offered[0].dump();
  }

  // With 40 more tools the turn offers search and call instead.
  write_config(config, {{"everything", everything_entry()}, {"many", many_entry()}});
  // Marks where the next turn's requests begin. If the echo turn made two requests, one answered
  // with the call and one with the reply, `before` is 2 and offered[2] is the first request of the
  // search turn.
  std::size_t before = 0;
  {
    std::lock_guard lock(mu);
    before = offered.size();
  }
  // The model makes two calls but one approval is given. connector_search therefore has to finish
  // without a card; if it asked for one, the approval would be spent there and connector_call
  // would be left waiting.
  const std::string called = turn(island, "search please", 1);
  EXPECT_NE(called.find("ok"), std::string::npos) << called;
  {
    std::lock_guard lock(mu);
    ASSERT_GT(offered.size(), before);
    const Json& names = offered[before];
    EXPECT_NE(std::find(names.begin(), names.end(), "connector_search"), names.end()) << names.dump();
    // The server "everything" is still configured and admitted, so the missing name comes from the
    // size of the catalogue and not from a lost server.
    EXPECT_EQ(std::find(names.begin(), names.end(), echo), names.end()) << "not offered directly any more";
  }
  // The two tools reach the provider with their schemas' members in their own order.
  {
    // The same side requests are filtered out here as in the handler, so all[before] is the
    // request that offered[before] was taken from.
    const auto all = test::without_quick_lines(peer.requests());
    ASSERT_GT(all.size(), before);
    // Parsed as OrderedJson because it keeps members in the order of the text, which is the very
    // thing compared below.
    const OrderedJson body = OrderedJson::parse(all[before].body);
    std::map<std::string, OrderedJson> schemas;
    // Indexed by tool name, so the checks do not depend on where the two tools stand in the list.
    for (const auto& t : body["tools"]) schemas[t["function"]["name"]] = t["function"]["parameters"];
    const auto keys = [](const OrderedJson& o) {
      std::vector<std::string> out;
      for (const auto& [key, value] : o.items()) out.push_back(key);
      return out;
    };
    using Keys = std::vector<std::string>;
    const OrderedJson& search = schemas["connector_search"];
    EXPECT_EQ(keys(search), (Keys{"type", "properties", "required", "additionalProperties"})) << search.dump();
    EXPECT_EQ(keys(search["properties"]), (Keys{"query", "offset"})) << search.dump();
    EXPECT_EQ(keys(search["properties"]["query"]), (Keys{"type", "maxLength"})) << search.dump();
    EXPECT_EQ(keys(search["properties"]["offset"]), (Keys{"type", "minimum"})) << search.dump();
    const OrderedJson& call = schemas["connector_call"];
    EXPECT_EQ(keys(call), (Keys{"type", "properties", "required", "additionalProperties"})) << call.dump();
    EXPECT_EQ(keys(call["properties"]), (Keys{"tool", "arguments"})) << call.dump();
    // Arrays compare element by element, so this fixes the order of the required names as well as
    // the names themselves.
    EXPECT_EQ(call["required"], OrderedJson::array({"tool", "arguments"})) << call.dump();
  }
  const Json requests = [&] {
    Json all = Json::array();
    for (const auto& r : test::without_quick_lines(peer.requests())) all.push_back(Json::parse(r.body));
    return all;
  }();
  // What the search answered can be seen only in a later request, where it returns as the tool
  // message for call "s1". Later requests may repeat that message, so one match among them is
  // enough.
  bool found = false;
  for (const auto& body : requests)
    for (const auto& m : body["messages"])
      if (m.value("tool_call_id", "") == "s1") found = found || m.value("content", "").find(t39) != std::string::npos;
  EXPECT_TRUE(found) << "the search answer names the tool";

  // mcp.json edited between two calls of one turn: the second is refused.
  write_config(config, {{"everything", everything_entry()}});
  // One approval covers the first call. The second has to be refused without raising a card,
  // because nobody would answer it and the turn would not end within its 90 seconds.
  const std::string edited = turn(island, "edit mid-turn", 1);
  EXPECT_NE(edited.find("Echo: first"), std::string::npos) << edited;
  EXPECT_NE(edited.find("This connector changed, is disabled or was removed. Start a new turn. No action was taken."),
            std::string::npos)
      << edited;
  // Shows that the refused call did not reach the server, which would have echoed its message.
  EXPECT_EQ(edited.find("Echo: second"), std::string::npos) << edited;

  // An admitted web-API connection whose description cannot be read fails the turn itself.
  {
    // The connection is written from the test process into the home of the running program, so it
    // is the next turn that has to find it.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    connectors::ApiConnection bad;
    bad.id = random_hex(16);
    bad.name = "Broken API";
    bad.kind = "openapi";
    bad.endpoint = "https://api.example.com";
    bad.enabled = true;
    // This is valid JSON and can be stored, so the error does not appear on saving but when the
    // turn reads the description and finds no "paths".
    bad.document = OrderedJson::parse(R"({"openapi":"3.0.0"})");
    ASSERT_TRUE(connectors::write_connection_row(bad).ok());
    // The new list drops "mcp:many" and keeps the working server, which shows that one unreadable
    // description is enough to fail the turn.
    admit(home, {"mcp:everything", "api:" + bad.id});
  }
  // Uses call() and not turn(), because the raw "error" member is wanted and no card can come from
  // a turn that fails before the model is asked.
  const Json failed = island.call("chat_send", test::quon_chat_send_args("echo please"), 90s);
  EXPECT_EQ(failed.value("error", ""), "The API description has no paths.") << failed.dump();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A tool with an interface, called in a turn, leaves its MCP App card on the reply that the
// chat history shows, and the card's frame opens.
TEST(TurnConnectorsEndToEnd, AToolWithAnInterfaceLeavesItsCardOnTheReply) {
  const std::string get_time = mcp::offered_tool_name("clock", "get-time");
  test::ProgramHome home;
  const std::filesystem::path config = config_path(home);
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const TurnSoFar t = turn_so_far(Json::parse(request.body, nullptr, false)["messages"]);
    // Any tool result ends the turn. This is enough here because the conversation holds a single
    // turn.
    if (!t.results.empty()) return test::FakeProvider::chat_completion("The time is shown.");
    if (t.asked == "what time is it")
      return test::FakeProvider::chat_tool_calls({{"t1", get_time, R"({"zone":"UTC","format":"iso"})"}});
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::point_quon_at_gateway(home, peer.base_url());
  admit(home, {"mcp:clock"});
  OrderedJson clock = {{"command", test::node_program()}, {"args", test::vanillajs_stdio_args()}};
  write_config(config, {{"clock", clock}});
  // The card is stored off the I/O threads: the child aborts on disk work there.
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true, {"QV_IO_THREAD_CHECK=abort"});
  // Two windows are needed: the turn runs in the island, and the card's frame is opened from the
  // workspace.
  ASSERT_TRUE(keyed.island && keyed.workspace);

  const std::string reply = turn(*keyed.island, "what time is it", 1);
  EXPECT_EQ(reply, "The time is shown.");
  // Read with call_ordered, since the checks below compare dumped text, in which the order of
  // members counts.
  const OrderedJson history =
      keyed.island->call_ordered("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  // Stays null when no message carries "mcpApps", and the is_object() check then fails with the
  // whole history printed.
  OrderedJson card;
  for (const auto& m : history["ok"])
    if (m.contains("mcpApps")) card = m["mcpApps"][0];
  ASSERT_TRUE(card.is_object()) << history.dump(1);
  // The call's arguments and the server's result keep the order they came in.
  EXPECT_EQ(card["toolInput"].dump(), R"({"zone":"UTC","format":"iso"})");
  // Neither order is alphabetical: "zone" comes before "format" in the arguments and "type" before
  // "text" here. A step that sorted the members would change the text and fail one of these
  // checks.
  EXPECT_TRUE(card["toolResult"].dump().starts_with(R"({"content":[{"type":"text","text":")")) << card.dump();
  EXPECT_EQ(card["connector"], "mcp:clock");
  EXPECT_EQ(card["toolName"], "get-time");
  EXPECT_EQ(card["companionId"], "quon");
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(card["resourceUri"].get<std::string>().rfind("ui://", 0), 0u) << card.dump();

  // The frame is requested with nothing but the card's own fields, which shows that what the
  // history stores is enough to open it.
  Json request = {{"connector", card["connector"]}, {"documentSha256", card["documentSha256"]},
                  {"companionId", card["companionId"]}};
  // Passed on only when the card has it, so the request leaves the member out and does not send
  // null.
  if (card.contains("csp")) request["csp"] = card["csp"];
  const Json frame = keyed.workspace->call("mcp_app_frame", {{"request", request}});
  ASSERT_TRUE(frame.contains("ok")) << frame.dump();
  EXPECT_EQ(frame["ok"]["partition"].get<std::string>().size(), 24u);
}

// With a decision model for tools, the turn is told which of its connector tools fits the
// message, as a suggestion it may ignore.
TEST(TurnConnectorsEndToEnd, TheDecisionModelSuggestsAConnectorToolToTheTurn) {
  const std::string get_time = mcp::offered_tool_name("clock", "get-time");
  test::ProgramHome home;
  const std::filesystem::path config = config_path(home);
  test::FakeProvider peer;
  // One tool round, so the reply has steps in the history.
  peer.set_handler([](const test::RecordedRequest& request) {
    // Sorted out first, so that these side requests get neither the tool call nor the "Noon." that
    // is meant for the turn.
    if (test::is_step_line_request(request) || test::is_quick_line_request(request))
      return test::FakeProvider::chat_completion("-");
    // The state is read from the raw body: once the call id "c_guide" occurs in it, the guide has
    // been called and the reply may follow.
    if (request.body.find("c_guide") != std::string::npos) return test::FakeProvider::chat_completion("Noon.");
    return test::FakeProvider::chat_tool_calls({{"c_guide", "quonvelli_guide", R"({"topic":"overview"})"}});
  });
  test::FakeProvider decision_peer;
  // Gives the same answer, 0.9 for "tools_fits", whatever it is asked. What the program really
  // sent is checked afterwards from the recorded request.
  decision_peer.set_handler([](const test::RecordedRequest&) {
    return test::FakeProvider::json(
        200, R"({"model":"morph/reflex","answers":{"tools_fits":{"type":"noul","noul":0.9}}})");
  });
  test::point_quon_at_gateway(home, peer.base_url());
  admit(home, {"mcp:clock"});
  OrderedJson clock = {{"command", test::node_program()}, {"args", test::vanillajs_stdio_args()}};
  write_config(config, {{"clock", clock}});
  {
    // The settings are written before the program starts, and the block ends the changed
    // environment as soon as they are stored.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    s.decision_models.enabled = true;
    s.decision_models.active = {{"openrouter", "morph/reflex"}};
    // The route names the same model as the active pair above, with provider and model joined by
    // "::".
    s.decision_models.routes = {{"tools", "openrouter::morph/reflex"}};
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  // The environment variable sends consultations to the second fake provider, which keeps them
  // apart from the chat requests counted and searched on `peer`.
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", false,
                                            {"QUONVELLI_DECISION_HOST=" + decision_peer.base_url()});
  ASSERT_TRUE(keyed.island && keyed.settings);
  // The route's provider is "openrouter", so its key is stored through the settings window before
  // the turn starts.
  ASSERT_TRUE(keyed.settings->call("secret_set", {{"key", "provider-openrouter"}, {"value", "sk-or"}}).contains("ok"));

  // No approvals are given: the guide call has to finish without a card, and the suggestion alone
  // must not call the connector.
  EXPECT_EQ(turn(*keyed.island, "what time is it", 0), "Noon.");
  // The request bodies are raw JSON, so the loop searches for the dumped form of this line without
  // its outer quotes. The newline at its start is then the two characters backslash and n.
  const std::string line = "\nOptional connector discovery suggestion: " + get_time;
  bool told = false;
  for (const auto& r : peer.requests())
    told = told || (r.body.find("what time is it") != std::string::npos &&
                    r.body.find(Json(line).dump().substr(1, Json(line).dump().size() - 2)) != std::string::npos);
  EXPECT_TRUE(told) << (peer.requests().empty() ? std::string() : peer.requests().back().body);
  // Checked with ASSERT because the next line reads the first recorded request, which must exist.
  ASSERT_GE(decision_peer.request_count(), 1u);
  // The tool can be suggested only if it was among the choices, so its offered name has to appear
  // in the consultation.
  EXPECT_NE(decision_peer.requests()[0].body.find(get_time), std::string::npos) << decision_peer.requests()[0].body;
  // The consultation stays with the person's message and shows as the reply's first step.
  const Json history = keyed.island->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  std::optional<Json> step;
  for (const auto& entry : history["ok"])
    for (const auto& s : entry.value("steps", Json::array()))
      if (s.value("kind", "") == "decision_model") step = s;
  EXPECT_TRUE(step) << history.dump();
  // Opened read-only because the program is still running on this database; it is stopped only at
  // the end of the test.
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  ASSERT_TRUE(memory.ok()) << memory.error().message;
  auto rows = memory->prepare("SELECT message FROM messages WHERE provider='quon:conversation' ORDER BY seq");
  ASSERT_TRUE(rows.ok());
  std::optional<Json> asked;
  while (*rows->step()) {
    const Json m = Json::parse(rows->text(0), nullptr, false);
    // The default Json() lets content of any type be compared: an array or null is just unequal to
    // the text and raises no type error.
    if (m.value("role", "") == "user" && m.value("content", Json()) == "what time is it") asked = m;
  }
  ASSERT_TRUE(asked);
  ASSERT_TRUE(asked->contains("quonvelli_decisions")) << asked->dump();
  // The turn asks the chat model twice, once for the guide call and once for the reply, but the
  // decision model is consulted once for the whole message.
  ASSERT_EQ((*asked)["quonvelli_decisions"].size(), 1u) << asked->dump();
  EXPECT_EQ((*asked)["quonvelli_decisions"][0]["purpose"], "tools");
  (void)keyed.settings->call("secret_clear", {{"key", "provider-openrouter"}});
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A connector call allowed by a rule still waits for the person in a turn that reads an outside
// app: the guard for outside content holds the connector path as it holds a tool's.
TEST(TurnConnectorsEndToEnd, AnAllowedCallOfATurnThatReadsOutsideWaitsUnderTheGuard) {
  const std::string echo = mcp::offered_tool_name("everything", "echo");
  test::ProgramHome home;
  const std::filesystem::path config = config_path(home);
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // Only the number of results matters here: none means the call is still to be made, and one,
    // even a refusal, means the turn can end.
    const std::size_t results = turn_so_far(Json::parse(request.body, nullptr, false)["messages"]).results.size();
    if (results == 0) return test::FakeProvider::chat_tool_calls({{"g1", echo, R"({"message":"first"})"}});
    return test::FakeProvider::chat_completion("done");
  });
  test::point_quon_at_gateway(home, peer.base_url());
  admit(home, {"mcp:everything"});
  write_config(config, {{"everything", everything_entry()}});
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    // Under this rule alone a network write would go through without a card. A card that still
    // appears must therefore come from the guard.
    settings::ReviewRule sends;
    sends.id = "rule-sends";
    sends.effect = settings::RuleEffect::allow;
    sends.action_class = settings::ActionClass::network_write;
    sends.note = "Send requests";
    s.review_rules.push_back(sends);
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(keyed.island);
  auto& island = *keyed.island;

  // "echo twice" serves only as a text that turn_so_far recognises; this handler makes a single
  // echo call for it.
  const long long id = island.send("chat_send", test::quon_chat_send_args("echo twice"));
  Json card;
  // Waits as turn() does, but keeps the whole card, because its fields are checked and the answer
  // is a denial.
  for (int tries = 0; tries < 600 && card.is_null(); ++tries) {
    const Json pending = island.call("approval_pending");
    if (pending.contains("ok") && !pending["ok"].empty()) card = pending["ok"][0];
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(card.is_object()) << "no approval card came";
  // The flag and the reason tell this card apart from an ordinary one, which would carry no guard.
  EXPECT_EQ(card.value("guard", false), true) << card.dump();
  EXPECT_EQ(card.value("reason", ""),
            "This turn read content from outside (the web or a connected app). Anything that sends, publishes or "
            "pays waits for you.");
  EXPECT_EQ(card["request"].value("message", ""), "first") << card.dump();
  // A denial does not break off the turn. The refusal reaches the model as the call's tool result,
  // and that result makes the handler answer "done".
  const Json decided =
      island.call("approval_decision", {{"requestId", card["requestId"]}, {"decision", "deny"}, {"reason", nullptr}});
  ASSERT_TRUE(decided.contains("ok")) << decided.dump();
  const std::string reply = text_of(island.answer(id, 90s));
  EXPECT_EQ(reply, "done");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The window that runs a turn sees a connector call's card arrive as an "approval-card" event,
// as it sees a tool's, and answers it from there.
TEST(TurnConnectorsEndToEnd, AConnectorCardReachesTheWindowThatRunsTheTurn) {
  const std::string echo = mcp::offered_tool_name("everything", "echo");
  test::ProgramHome home;
  const std::filesystem::path config = config_path(home);
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const TurnSoFar t = turn_so_far(Json::parse(request.body, nullptr, false)["messages"]);
    if (!t.results.empty()) return test::FakeProvider::chat_completion("tool said " + t.results.back());
    if (t.asked == "echo for the window")
      return test::FakeProvider::chat_tool_calls({{"w1", echo, R"({"message":"seen here"})"}});
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::point_quon_at_gateway(home, peer.base_url());
  admit(home, {"mcp:everything"});
  write_config(config, {{"everything", everything_entry()}});
  auto keyed = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(keyed.island);
  auto& island = *keyed.island;

  const long long id = island.send("chat_send", test::quon_chat_send_args("echo for the window"));
  // Waits for the event itself and does not poll the pending list, on the same connection that
  // sent the message.
  const std::optional<Json> card = island.next_event_named("approval-card", 90s);
  ASSERT_TRUE(card.has_value()) << "the window saw no approval-card event";
  // The card shows the server's and the tool's own names, not the combined name under which the
  // tool was offered to the model.
  EXPECT_EQ(card->value("display", ""), "MCP everything / echo") << card->dump();
  EXPECT_EQ(card->value("targetKind", ""), "connection") << card->dump();
  EXPECT_EQ(card->value("companionId", ""), "quon") << card->dump();
  // This is the id the model gave its call, which lets a window match the card with the call in
  // its turn.
  EXPECT_EQ(card->value("toolCallId", ""), "w1") << card->dump();
  EXPECT_EQ((*card)["request"].value("message", ""), "seen here") << card->dump();
  const Json pending = island.call("approval_pending");
  ASSERT_TRUE(pending.contains("ok") && !pending["ok"].empty()) << pending.dump();
  // The event and the pending list must give the same id, since the decision below is made with
  // the id from the event.
  EXPECT_EQ(pending["ok"][0]["requestId"], (*card)["requestId"]);
  const Json decided =
      island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}});
  ASSERT_TRUE(decided.contains("ok")) << decided.dump();
  const std::string reply = text_of(island.answer(id, 90s));
  EXPECT_NE(reply.find("Echo: seen here"), std::string::npos) << reply;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The toolName of each call's activity reports and of its history step, by call id.
std::map<std::string, std::vector<std::string>> progress_labels(test::WsClient& window) {
  static const std::vector<std::string> kPhases = {"started", "blocked", "failed", "completed"};
  std::map<std::string, std::vector<std::string>> out;
  // Reads until no event has come for 2 seconds and drops the ones it does not want. It uses up
  // the window's events, so call it once, after the turn has been answered.
  while (auto event = window.next_event(2s)) {
    if (event->value("event", "") != "chat-progress") continue;
    const Json& p = (*event)["payload"];
    // The approval gate reports its own phases, without the round, under the card's display.
    if (!p.contains("round") || std::find(kPhases.begin(), kPhases.end(), p.value("phase", "")) == kPhases.end())
      continue;
    // Adds one entry for each report, so the length of a list is also the number of phases
    // reported for that call.
    out[p.value("toolCallId", "")].push_back(p.value("toolName", ""));
  }
  return out;
}

// Collects the steps of the whole history. A repeated id keeps its last label, and an error answer
// gives an empty map.
std::map<std::string, std::string> step_labels(test::WsClient& window) {
  std::map<std::string, std::string> out;
  const Json history = window.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  for (const auto& entry : history.value("ok", Json::array()))
    for (const auto& step : entry.value("steps", Json::array())) out[step.value("id", "")] = step.value("toolName", "");
  return out;
}

// A call of a saved connection's tool shows as "{connection}_{operation}", the connection's
// label cut before its middle dot, in the turn's progress and in the history; an mcp.json
// server's call as the server's name. After a restart, before any check lists the
// connection's tools again, the history names the connection alone. No step reads a store
// on an I/O thread.
TEST(TurnConnectorsEndToEnd, CallsAreShownUnderTheirConnectionAndOperation) {
  test::ProgramHome home;
  const std::filesystem::path config = config_path(home);
  connectors::ApiConnection things;
  things.id = random_hex(16);
  // "Things · work" is cut to "Things" and shown in lower case, so its operation "search" appears
  // as "things_search".
  things.name = "Things \u00b7 work";
  things.kind = "mcp";
  things.enabled = true;
  // A saved MCP connection describes its server with the same command and args members as an entry
  // of mcp.json.
  things.document = {{"command", test::node_program()},
                     {"args", {test::clients_path("mcp_connector_server.mjs"), "tools"}}};
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    ASSERT_TRUE(connectors::write_connection_row(things).ok());
  }
  // A saved connection's tool gets its offered name from the connection's random id, an mcp.json
  // server's tool from the server's name. Neither is the label that the window shows.
  const std::string search = mcp::mcp_tool_name(things.id, "search");
  const std::string echo = mcp::offered_tool_name("everything", "echo");
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const TurnSoFar t = turn_so_far(Json::parse(request.body, nullptr, false)["messages"]);
    // One call a round, so their approval cards come one after the other.
    if (t.results.empty()) return test::FakeProvider::chat_tool_calls({{"n1", search, "{}"}});
    if (t.results.size() == 1) return test::FakeProvider::chat_tool_calls({{"n2", echo, R"({"message":"named"})"}});
    return test::FakeProvider::chat_completion("both answered");
  });
  test::point_quon_at_gateway(home, peer.base_url());
  // The saved connection is admitted with the "api:" prefix although its kind is "mcp"; the prefix
  // tells where an entry is stored, not which protocol it speaks.
  admit(home, {"mcp:everything", "api:" + things.id});
  write_config(config, {{"everything", everything_entry()}});
  const std::vector<std::string> io_check = {"QV_IO_THREAD_CHECK=abort"};
  {
    // The first program stops inside this block, so the second one finds the home free and has to
    // rebuild its labels from what is stored.
    auto keyed = test::start_with_gateway_key(home, "sk-loopback", false, io_check);
    ASSERT_TRUE(keyed.island);
    EXPECT_EQ(turn(*keyed.island, "echo twice", 2), "both answered");
    const auto progress = progress_labels(*keyed.island);
    ASSERT_TRUE(progress.contains("n1") && progress.contains("n2"));
    EXPECT_EQ(progress.at("n1").size(), 2u) << "started and completed";
    for (const auto& label : progress.at("n1")) EXPECT_EQ(label, "things_search");
    for (const auto& label : progress.at("n2")) EXPECT_EQ(label, "everything");
    const auto steps = step_labels(*keyed.island);
    // The count is checked before at(), which would throw on a missing step; this way the
    // comparison fails with "no step".
    EXPECT_EQ(steps.count("n1") ? steps.at("n1") : "no step", "things_search");
    EXPECT_EQ(steps.count("n2") ? steps.at("n2") : "no step", "everything");
    EXPECT_EQ(keyed.program->stop(), 0);
  }

  // Started without a turn or a call to any tool, so the label can come only from the stored
  // history and connections.
  test::RunningProgram again(home, io_check);
  ASSERT_TRUE(again.started());
  auto island = again.connect("island");
  ASSERT_TRUE(island);
  std::string shown;
  // Polls for about 10 seconds, because a window may connect before the connections have been
  // read. Other labels are accepted until then; only the last one seen is checked.
  for (int tries = 0; tries < 100 && shown != "things"; ++tries) {
    auto steps = step_labels(*island);
    shown = steps.count("n1") ? steps.at("n1") : "no step";
    if (shown != "things") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(shown, "things") << "the connections read at start";
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace qv
