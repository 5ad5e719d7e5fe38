// The search and call tools of a turn whose catalogue is too large to offer: the argument
// checks in their order, word matching, pages bounded by count and bytes, and the routing of
// a call to a web-API operation, an MCP route, or a refusal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/connector_calls/turn_tools.h"
#include "app/mcp/tool_rules.h"

namespace qv::connector_calls {
namespace {

// OrderedJson keeps the keys in the order written here, and a later test compares a returned entry
// as a whole with the catalogued one.
OrderedJson entry(std::string name, std::string description) {
  return OrderedJson{{"name", std::move(name)}, {"description", std::move(description)},
                     {"input_schema", OrderedJson::object()}};
}

// A searched turn: `count` catalogue entries t0 .. t{count-1}, the search tools offered.
connectors::TurnConnectors searched(std::size_t count) {
  connectors::TurnConnectors r;
  // The search refuses a record without this id, so a turn that is meant to get results needs one.
  // The test of that refusal resets it.
  r.companion_id = "quon";
  for (std::size_t i = 0; i < count; ++i)
    r.catalog.push_back(entry("t" + std::to_string(i), "Drive / t" + std::to_string(i) + ": Lists files."));
  // Both definitions must be among the tools for handle_connector_tool to answer the two names
  // itself. A turn whose tools lack them gets "Unknown MCP tool." for either name.
  r.tools = {mcp::connector_search_definition(), mcp::connector_call_definition()};
  return r;
}

// Folds an answer or a refusal into one string, so a table row can expect either, and the prefix
// keeps the two apart. The parse happens here and throws on malformed text, so a case may have the
// wrong JSON type but must still be valid JSON.
std::string search(const connectors::TurnConnectors& record, std::string_view arguments) {
  ConnectorCallServices services;
  auto answer = search_connector_catalog(services, record, OrderedJson::parse(arguments));
  return answer ? *answer : "refused: " + answer.error().message;
}

Result<tools::ConnectorAnswer> call(const connectors::TurnConnectors& record, std::string name,
                                    std::string_view arguments) {
  AsyncRuntime rt(2, 1);
  // Empty services are enough while the record has no sessions. With a session the call needs the
  // companions to check access, and the last expectation of this file relies on their absence.
  ConnectorCallServices services;
  // The handler is a coroutine, so it runs on the runtime's executor while get() blocks this
  // thread. That wait also keeps the runtime, the services and the record alive until the handler
  // has finished.
  return asio::co_spawn(rt.executor(),
                        handle_connector_tool(services, record, std::move(name), OrderedJson::parse(arguments), std::nullopt,
                                              nullptr),
                        asio::use_future)
      .get();
}

std::string refusal(const Result<tools::ConnectorAnswer>& answer) {
  return answer ? "answered: " + answer->result.text : answer.error().message;
}

TEST(ConnectorSearch, ArgumentsAreCheckedInOrder) {
  const auto record = searched(3);
  // One byte more than the 500 that a query may have.
  const std::string long_query(501, 'a');
  struct Case {
    std::string arguments;
    std::string answer;
  };
  // Rows with two faults fix the order of the checks: {"page":1} also lacks a query, yet the
  // unknown name is reported. An offset must be an integer in JSON, so 1.0 and "1" are refused
  // although their value is whole. 100000 is the last offset allowed, and being past the three
  // matches it gives an empty page that still reports the total.
  const std::vector<Case> cases = {
      {R"([])", "refused: Connector search arguments must be an object."},
      {R"({"query":"","page":1})", "refused: Unknown connector search argument."},
      {R"({"page":1})", "refused: Unknown connector search argument."},
      {R"({"offset":0})", "refused: Enter a search query with at most 500 bytes."},
      {R"({"query":7})", "refused: Enter a search query with at most 500 bytes."},
      {R"({"query":")" + long_query + R"("})", "refused: Enter a search query with at most 500 bytes."},
      {R"({"query":"","offset":1.0})", "refused: Invalid connector search offset."},
      {R"({"query":"","offset":-1})", "refused: Invalid connector search offset."},
      {R"({"query":"","offset":100001})", "refused: Invalid connector search offset."},
      {R"({"query":"","offset":"1"})", "refused: Invalid connector search offset."},
      {R"({"query":"","offset":100000})", R"({"tools":[],"total":3,"nextOffset":null,"untrusted":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(search(record, c.arguments), c.answer) << c.arguments;
  EXPECT_EQ(search(record, R"({"query":")" + std::string(500, 'a') + R"("})"),
            R"({"tools":[],"total":0,"nextOffset":null,"untrusted":true})")
      << "500 bytes are allowed";
}

TEST(ConnectorSearch, WordsMatchOnTheirOwnAndPagesHoldEightAtMost) {
  // Twenty entries make pages of 8, 8 and 4, starting at offsets 0, 8 and 16. The blank query
  // below holds no words, so it matches every entry.
  const auto record = searched(20);
  auto all = OrderedJson::parse(search(record, R"({"query":"  "})"));
  EXPECT_EQ(all["tools"].size(), 8u);
  EXPECT_EQ(all["tools"][0], record.catalog[0]) << "entries exactly as catalogued";
  EXPECT_EQ(all["total"], 20);
  EXPECT_EQ(all["nextOffset"], 8);
  EXPECT_EQ(all.begin().key(), "tools");
  auto last = OrderedJson::parse(search(record, R"({"query":"","offset":16})"));
  ASSERT_EQ(last["tools"].size(), 4u);
  EXPECT_EQ(last["tools"][0]["name"], "t16");
  EXPECT_TRUE(last["nextOffset"].is_null());

  connectors::TurnConnectors mail = searched(0);
  // "Send  Mail" becomes the words "send" and "mail". The first entry has both inside SENDMAIL,
  // the second has them in the other order, and the third has neither. No entry contains the query
  // as one phrase, so a phrase search would find nothing.
  mail.catalog = {entry("mcp_a_1", "Mail / relay: runs SENDMAIL for you."), entry("mcp_a_2", "Mail / send: Sends."),
                  entry("mcp_b_3", "Ärzte / suche: Findet.")};
  auto found = OrderedJson::parse(search(mail, "{\"query\":\"Send  Mail\"}"));
  ASSERT_EQ(found["total"], 2) << "each word is a substring of its own";
  EXPECT_EQ(found["tools"][0]["name"], "mcp_a_1");
  // This identifier stands in no description, so the match shows that names are searched too.
  auto exact = OrderedJson::parse(search(mail, R"({"query":"mcp_a_2"})"));
  EXPECT_EQ(exact["total"], 1);
  // The doubled backslashes leave the escapes to the JSON parser, which turns them into a small
  // a-umlaut and an ideographic space. The entry is written with a capital umlaut, so lower-casing
  // ASCII letters alone would miss it.
  auto unicode = OrderedJson::parse(search(mail, "{\"query\":\"\\u00e4rzte\\u3000SUCHE\"}"));
  EXPECT_EQ(unicode["total"], 1) << "lower-cased and split at Unicode white space";
}

TEST(ConnectorSearch, APageEndsBeforeAnEntryThatWouldPassTheByteLimit) {
  auto record = searched(3);
  // The description of t1 alone fills the byte limit, so with its name and schema the entry fits
  // on no page, not even an empty one.
  record.catalog[1]["description"] = std::string(kSearchPageBytes, 'x');
  auto first = OrderedJson::parse(search(record, R"({"query":""})"));
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["nextOffset"], 1) << "the next page starts at the entry left out";
  // A page that would start with the oversized entry is refused. An empty page with nextOffset 1
  // would send the caller back to the same offset for ever. Offset 2 steps over the entry and the
  // search goes on.
  EXPECT_EQ(search(record, R"({"query":"","offset":1})"),
            "refused: This operation's schema exceeds the connector search response limit. Narrow its imported "
            "description before use.");
  auto rest = OrderedJson::parse(search(record, R"({"query":"","offset":2})"));
  EXPECT_EQ(rest["tools"][0]["name"], "t2");

  auto nobody = searched(1);
  nobody.companion_id.reset();
  EXPECT_EQ(search(nobody, R"({"query":""})"), "refused: No companion authorized these connectors.");
}

TEST(ConnectorCall, ArgumentsAndRoutesDecideTheAnswer) {
  auto record = searched(2);
  connectors::McpSession ui;
  ui.name = "Board";
  ui.app_tools["render"].app_only = true;
  record.sessions.push_back(std::move(ui));
  // The route's 0 is an index into record.sessions, so it names the session pushed just above.
  // "render" is the key under which that session marks the tool as app_only.
  record.routes["mcp_board_render"] = connectors::ToolRoute{0, "render"};
  record.catalog.push_back(entry("mcp_board_render", "Board / render: Draws."));
  struct Case {
    std::string name;
    std::string arguments;
    std::string answer;
  };
  // The rows follow the checks: object, known names, tool identifier, catalogue, inner arguments,
  // then the route. t0 passes them all but has no route, hence "Unknown MCP tool." The last two
  // rows call a tool by its own name, without connector_call, and meet the same routing answers.
  const std::vector<Case> cases = {
      {"connector_call", R"("t0")", "Connector call arguments must be an object."},
      {"connector_call", R"({"tool":"t0","arguments":{},"why":1})", "Unknown connector call argument."},
      {"connector_call", R"({"arguments":{}})", "Use the exact tool identifier returned by connector_search."},
      {"connector_call", R"({"tool":5,"arguments":{}})", "Use the exact tool identifier returned by connector_search."},
      {"connector_call", R"({"tool":"t9","arguments":{}})", "This operation is not admitted in this turn."},
      {"connector_call", R"({"tool":"t0"})", "Connector operation arguments must be an object."},
      {"connector_call", R"({"tool":"t0","arguments":[]})", "Connector operation arguments must be an object."},
      {"connector_call", R"({"tool":"t0","arguments":{}})", "Unknown MCP tool."},
      {"connector_call", R"({"tool":"mcp_board_render","arguments":{}})",
       "Only the connector's interface can use this tool."},
      {"mcp_board_render", R"({})", "Only the connector's interface can use this tool."},
      {"mcp_nowhere", R"({})", "Unknown MCP tool."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(call(record, c.name, c.arguments)), c.answer) << c.name << c.arguments;

  // Offered directly, the two names are no tools of the turn.
  auto direct = searched(2);
  direct.tools = direct.catalog;
  EXPECT_EQ(refusal(call(direct, "connector_search", R"({"query":""})")), "Unknown MCP tool.");
  EXPECT_EQ(refusal(call(direct, "connector_call", R"({"tool":"t0","arguments":{}})")), "Unknown MCP tool.");
  auto catalogued = searched(2);
  auto answered = call(catalogued, "connector_search", R"({"query":"t1"})");
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(OrderedJson::parse(answered->result.text)["total"], 1);
  EXPECT_EQ(refusal(call(record, "connector_search", R"({"query":""})")), "No companion authorized these connectors.")
      << "a session's access cannot be checked without the companions";
}

}  // namespace
}  // namespace qv::connector_calls
