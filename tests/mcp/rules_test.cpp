// Names, the size rule, risk classes, interface facts, cards and the apps catalogue's rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/mcp/apps.h"
#include "app/mcp/apps_catalog.h"
#include "app/mcp/tool_rules.h"

namespace qv::mcp {
namespace {

// The expected names are written out in full, so a change to the cleaning of names, the cutting or
// the hash fails here. In each case the name is "mcp_", the cleaned server, "_", the cleaned tool,
// "_" and eight hex digits; "my-server" becomes "my_server" while the capitals of "Search Files"
// stay.
TEST(OfferedNames, GeneratedNamesAndTheirParts) {
  struct Case {
    std::string server, tool, name;
  };
  const std::vector<Case> cases = {
      {"github", "create_issue", "mcp_github_create_issue_e8208646"},
      {"my-server", "Search Files", "mcp_my_server_Search_Files_a7354300"},
  };
  for (const auto& c : cases) EXPECT_EQ(offered_tool_name(c.server, c.tool), c.name) << c.server << "/" << c.tool;
  const std::string long_server(64, 's'), long_tool(300, 't');
  // The fixed pieces "mcp_", two underscores and eight hex digits take 14 characters, which leaves
  // 40 of the 54 for both shortened names together.
  EXPECT_EQ(offered_tool_name(long_server, long_tool).size(), 54u);
  EXPECT_EQ(sanitize_name_part("héllo wörld", 20), "h_llo_w_rld");  // one "_" per character, not per byte
  EXPECT_EQ(sanitize_name_part("abcdef", 3), "abc");
  // This second form keeps the server readable and replaces the whole tool name with 12 hex
  // digits, so its length doesn't grow with the tool's name.
  EXPECT_EQ(mcp_tool_name("x", "create_issue"), "mcp_x_e748d993a380");
  // SHA-256 of "abc" begins ba7816bf8f01.
  EXPECT_EQ(mcp_tool_name("srv", "abc"), "mcp_srv_ba7816bf8f01");
  // The hash runs over both names with a zero byte between, so the split point matters.
  EXPECT_NE(offered_tool_name("ab", "c"), offered_tool_name("a", "bc"));
}

// Measures the definition with an empty description, then fills the description up to the size
// asked for. With a two-digit name the empty definition dumps to 49 bytes, so asking for 100 adds
// 51 letters. The size must not be below that base, because the unsigned subtraction would wrap to
// a huge length.
OrderedJson definition_of_bytes(std::size_t bytes, int n) {
  OrderedJson d = {{"name", fmt::format("t{:02}", n)}, {"description", ""}, {"input_schema", OrderedJson::object()}};
  std::size_t base = d.dump().size();
  // A plain letter is one byte in the dump and needs no escape, so each one added makes the dump
  // exactly one byte longer.
  d["description"] = std::string(bytes - base, 'd');
  return d;
}

// Direct offering needs both at most 32 definitions and at most 65,536 bytes in total. The call
// rewrites both lists: the catalog receives every definition, and the offered list either stays as
// it was or shrinks to the search and call pair.
TEST(ConnectorTools, TheSizeRuleChoosesDirectToolsOrSearchAndCall) {
  struct Case {
    std::string label;
    std::vector<std::size_t> sizes;
    bool direct;
  };
  std::vector<std::size_t> at_limit(32, 2048);  // 32 definitions of 65,536 bytes together
  // 33 definitions of 100 bytes are only 3,300 bytes, so it is the count alone that rules out
  // direct offering.
  std::vector<std::size_t> too_many(33, 100);
  const std::vector<Case> cases = {
      {"32 definitions, 65,536 bytes", at_limit, true},
      {"33 small definitions", too_many, false},
      {"2 definitions, 65,537 bytes", {32768, 32769}, false},
      {"one small definition", {100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The catalog starts with a leftover definition, t99, so the later comparison also proves that
    // old contents are replaced and not appended to.
    std::vector<OrderedJson> offered, catalog = {definition_of_bytes(100, 99)};
    for (std::size_t i = 0; i < c.sizes.size(); ++i) offered.push_back(definition_of_bytes(c.sizes[i], int(i)));
    // The copy must be taken before the call, which may replace the offered list in place.
    auto all = offered;
    connector_tool_definitions(offered, catalog);
    EXPECT_EQ(catalog, all);
    if (c.direct) {
      EXPECT_EQ(offered, all);
    } else {
      ASSERT_EQ(offered.size(), 2u);
      EXPECT_EQ(offered[0]["name"], "connector_search");
      EXPECT_EQ(offered[1]["name"], "connector_call");
    }
  }
  // With nothing to offer, the search and call pair is not added either, and the catalog left from
  // an earlier round is emptied.
  std::vector<OrderedJson> none, old = {definition_of_bytes(100, 1)};
  connector_tool_definitions(none, old);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(old.empty());
  // Both schemas are compared as dumped text, so the order of their members is part of what is
  // checked.
  EXPECT_EQ(connector_search_definition()["input_schema"].dump(),
            R"({"type":"object","properties":{"query":{"type":"string","maxLength":500},"offset":{"type":"integer","minimum":0}},"required":["query"],"additionalProperties":false})");
  EXPECT_EQ(connector_call_definition()["input_schema"].dump(),
            R"({"type":"object","properties":{"tool":{"type":"string"},"arguments":{"type":"object"}},"required":["tool","arguments"],"additionalProperties":false})");
}

// A destructive hint of true beats everything, then a read-only hint of true beats the name, as
// "delete_all" shows. Hints of false decide nothing: "remove_label" is still destructive and
// "list_things" still read. The policy ignores the name and is "allow" only for a read-only tool
// not marked destructive.
TEST(RiskClasses, HintsFirstThenTheNameAndDefaultPolicies) {
  struct Case {
    std::optional<bool> read_only, destructive;
    std::string name, group, policy;
  };
  // In names without a deciding hint, a destructive match wins over a read one, as in
  // "gmail_list_messages". "get" is recognised in "getURL" but not in "HTTPGet", nor "list" in
  // "list2Items"; whatever matches nothing, even "__", falls to "write".
  const std::vector<Case> cases = {
      {true, true, "anything", "destructive", "ask"},
      {true, std::nullopt, "delete_all", "read", "allow"},
      {std::nullopt, std::nullopt, "gmail_list_messages", "destructive", "ask"},
      {std::nullopt, std::nullopt, "sender_info", "destructive", "ask"},
      {std::nullopt, false, "remove_label", "destructive", "ask"},
      {std::nullopt, std::nullopt, "search_repositories", "read", "ask"},
      {std::nullopt, std::nullopt, "get_issue", "read", "ask"},
      {std::nullopt, std::nullopt, "getURL", "read", "ask"},
      {std::nullopt, std::nullopt, "createIssue", "write", "ask"},
      {std::nullopt, std::nullopt, "list2Items", "write", "ask"},
      {std::nullopt, std::nullopt, "HTTPGet", "write", "ask"},
      {std::nullopt, std::nullopt, "__", "write", "ask"},
      {std::nullopt, std::nullopt, "DELETE_ROW", "destructive", "ask"},
      {std::nullopt, std::nullopt, "Überblick_fetch", "read", "ask"},
      {false, std::nullopt, "list_things", "read", "ask"},
      {true, false, "x", "read", "allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp_tool_risk_class(c.read_only, c.destructive, c.name), c.group);
    EXPECT_EQ(default_mcp_tool_policy(c.read_only, c.destructive), c.policy);
  }
  EXPECT_EQ(mcp_tool_policy({{"a", "deny"}}, "a"), "deny");
  // A tool without a stored choice gets "ask", so a newly seen tool is not allowed by omission.
  EXPECT_EQ(mcp_tool_policy({{"a", "deny"}}, "b"), "ask");
  EXPECT_EQ(tool_hint(OrderedJson::parse(R"({"annotations":{"readOnlyHint":true}})"), "readOnlyHint"), true);
  // Only a JSON boolean counts as a hint; the number 1 reads as no hint at all and isn't taken for
  // true.
  EXPECT_EQ(tool_hint(OrderedJson::parse(R"({"annotations":{"readOnlyHint":1}})"), "readOnlyHint"), std::nullopt);
}

// The nested address is preferred to the flat key. A tool counts as app-only when its visibility
// is just "app"; adding "model", or leaving the list empty, keeps it open to the model.
TEST(AppMeta, InterfaceUriVisibilityAndTheUriCheck) {
  struct Case {
    std::string label, tool;
    std::optional<std::string> uri;
    bool app_only = false;
  };
  const std::vector<Case> cases = {
      {"nested", R"({"_meta":{"ui":{"resourceUri":"ui://a/b"}}})", "ui://a/b"},
      {"flat", R"({"_meta":{"ui/resourceUri":"ui://flat"}})", "ui://flat"},
      {"both: nested wins", R"({"_meta":{"ui":{"resourceUri":"ui://n"},"ui/resourceUri":"ui://f"}})", "ui://n"},
      {"app only", R"({"_meta":{"ui":{"resourceUri":"ui://x","visibility":["app"]}}})", "ui://x", true},
      {"visible to the model", R"({"_meta":{"ui":{"resourceUri":"ui://x","visibility":["app","model"]}}})", "ui://x"},
      {"empty visibility", R"({"_meta":{"ui":{"resourceUri":"ui://x","visibility":[]}}})", "ui://x"},
      {"no meta", R"({"name":"x"})", std::nullopt},
      {"not a ui uri", R"({"_meta":{"ui":{"resourceUri":"https://x"}}})", std::nullopt},
      {"uri not a string", R"({"_meta":{"ui/resourceUri":3}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto facts = read_mcp_app_meta(OrderedJson::parse(c.tool));
    // This stops the test on a mismatch, so the expected address read below is known to hold a
    // value whenever facts were returned.
    ASSERT_EQ(facts.has_value(), c.uri.has_value());
    if (!facts) continue;
    EXPECT_EQ(facts->resource_uri, *c.uri);
    EXPECT_EQ(facts->app_only, c.app_only);
    // The whole metadata object is carried along unchanged, not just the members that were
    // understood.
    EXPECT_EQ(facts->meta, OrderedJson::parse(c.tool)["_meta"]);
  }
  const std::vector<std::pair<std::string, bool>> uris = {
      {"ui://", false},
      {"ui://a", true},
      {"ui://" + std::string(507, 'a'), true},
      {"ui://" + std::string(508, 'a'), false},
      {"ui://a b", false},
      {"ui://a\u00a0b", false},
      {"ui://a\u3000b", false},
      {"ui://a\u2028b", false},
      {"ui://a\x7f", false},
      {"ui://a\u0085b", false},
      {"ui://ä", true},
      {"UI://a", false},
  };
  for (const auto& [uri, ok] : uris) EXPECT_EQ(is_ui_resource_uri(uri), ok) << uri;
}

// Appends the overrides just before the closing brace, so they must begin with a comma. They add
// members and don't replace any: passing a second "at" gives a text with that member twice, which
// the repeated member case relies on.
std::string card(const std::string& overrides = "") {
  std::string base = R"("id":"c1","companionId":"quon","connector":"mcp:github","serverName":"github",)"
                     R"("toolName":"show","resourceUri":"ui://show","documentSha256":")" +
                     std::string(64, 'a') +
                     R"(","csp":{"connectDomains":["api.x.test"]},"permissions":{"microphone":true},)"
                     R"("prefersBorder":true,"toolInput":{"q":1},"toolResult":{"ok":true},"at":17)";
  return "{" + base + overrides + "}";
}

TEST(McpAppCards, ReadWithTheirChecks) {
  auto good = read_mcp_app_card_text(card());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->csp.connect_domains, std::vector<std::string>{"api.x.test"});
  // Members left out of the csp and permissions objects read as an empty list and as false, not as
  // errors.
  EXPECT_TRUE(good->csp.resource_domains.empty());
  EXPECT_TRUE(good->permissions.microphone);
  EXPECT_FALSE(good->permissions.camera);
  EXPECT_EQ(good->at, 17u);

  // Changes the first occurrence only, in a copy of the text. The searched text must be present,
  // since a failed find gives a position past the end and the replacement throws.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string label, text;
    bool read;
  };
  // The digest must be lower-case, but the hex of an "api:" connector may be upper-case and must
  // have 32 digits. An "mcp:" connector needs a name, and 65 characters are too many. An empty csp
  // or a null toolInput is accepted, whereas leaving out prefersBorder or at is not.
  const std::vector<Case> cases = {
      {"upper-case digest", replace(card(), std::string(64, 'a'), std::string(64, 'A')), false},
      {"no at", replace(card(), R"(,"at":17)", ""), false},
      {"no prefersBorder", replace(card(), R"("prefersBorder":true,)", ""), false},
      {"csp empty", replace(card(), R"({"connectDomains":["api.x.test"]})", "{}"), true},
      {"toolInput null", replace(card(), R"("toolInput":{"q":1})", R"("toolInput":null)"), true},
      {"uri exactly ui://", replace(card(), "ui://show", "ui://"), false},
      {"uri with a space", replace(card(), "ui://show", "ui://sh ow"), false},
      {"connector mcp: empty", replace(card(), "mcp:github", "mcp:"), false},
      {"connector mcp: 65", replace(card(), "mcp:github", "mcp:" + std::string(65, 'g')), false},
      {"connector api: upper hex", replace(card(), "mcp:github", "api:" + std::string(32, 'F')), true},
      {"connector api: 31", replace(card(), "mcp:github", "api:" + std::string(31, 'f')), false},
      {"repeated member", card(R"(,"at":18)"), false},
      {"wrong type", replace(card(), R"("at":17)", R"("at":"17")"), false},
      {"negative at", replace(card(), R"("at":17)", R"("at":-1)"), false},
      {"unknown member ignored", card(R"(,"extra":1)"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_mcp_app_card_text(c.text).has_value(), c.read);
  }
}

// The order of these apps matters, because the test below finds them by index. The entries differ
// on purpose: one URL carries a query, one ends in a slash, one is empty, and a timeout is a
// number, null or left out.
const char* kCatalog = R"({"version":2,"categories":[],"apps":[
  {"id":"one","url":"https://mcp.one.test/mcp","metered":true,"freeTools":["free"],"toolTimeoutSeconds":120},
  {"id":"exa","url":"https://mcp.exa.test/mcp?tools=web_search","blockedTools":["report"]},
  {"id":"native","url":"","toolTimeoutSeconds":null},
  {"id":"lite","url":"https://lite.test/v1/","blockedTools":["find_tools","call_tool"],"stripResponseFields":["fb"]}
]})";

TEST(AppsCatalog, UrlsMatchOnTheEndpointAndGiveTheFirstAppsRules) {
  auto apps = read_apps_catalog_rules(kCatalog);
  ASSERT_TRUE(apps.ok()) << apps.error().message;
  // The app with an empty URL keeps its place in the list, so the indexes match those in the
  // document. Its null timeout reads as no timeout.
  ASSERT_EQ(apps->size(), 4u);
  EXPECT_EQ((*apps)[0].tool_timeout_seconds, 120u);
  EXPECT_FALSE((*apps)[2].tool_timeout_seconds);
  struct Case {
    std::string url;
    std::string app;  // "": empty rules
  };
  // Trailing slashes, the case of the host, port 443, the query and the fragment make no
  // difference to a match. The scheme, another port, the case of the path and a user part do.
  const std::vector<Case> cases = {
      {"https://mcp.one.test/mcp", "one"},
      {"https://mcp.one.test/mcp/", "one"},
      {"https://mcp.one.test/mcp//", "one"},
      {"https://MCP.ONE.test/mcp", "one"},
      {"https://mcp.one.test:443/mcp", "one"},
      {"https://mcp.one.test/mcp#frag", "one"},
      {"http://mcp.one.test/mcp", ""},
      {"https://mcp.one.test:8443/mcp", ""},
      {"https://mcp.one.test/MCP", ""},
      {"https://user@mcp.one.test/mcp", ""},
      {"https://mcp.exa.test/mcp", "exa"},
      {"https://mcp.exa.test/mcp?other=1", "exa"},
      {"https://lite.test/v1", "lite"},
      {"not a url", ""},
      {"https://unknown.test/mcp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto rules = app_rules_for_url(c.url, *apps);
    if (c.app.empty()) {
      EXPECT_EQ(rules, AppRules{});
      continue;
    }
    // Anything other than "one" and "exa" is taken to be "lite" at index 3, so a case for another
    // app needs its own index here.
    std::size_t at = c.app == "one" ? 0 : c.app == "exa" ? 1 : 3;
    EXPECT_EQ(rules, (*apps)[at]);
  }
  EXPECT_EQ(app_rules_for_url("https://lite.test/v1/", *apps).blocked_tools,
            (std::vector<std::string>{"find_tools", "call_tool"}));

  // A repeated member is an error with its own message and doesn't let the last value win. A wrong
  // type or a negative timeout in one app likewise fails the whole read.
  auto dup = read_apps_catalog_rules(R"({"apps":[{"url":"a","url":"b"}]})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `url`");
  EXPECT_FALSE(read_apps_catalog_rules(R"({"apps":[{"metered":"yes"}]})").ok());
  EXPECT_FALSE(read_apps_catalog_rules(R"({"apps":[{"toolTimeoutSeconds":-5}]})").ok());
}

// The totals are pinned, so adding, removing or changing an app in the built-in catalogue means
// updating these numbers too.
TEST(AppsCatalog, TheBuiltInDocumentReadsAndCarriesTheRules) {
  auto doc = Json::parse(builtin_apps_catalog());
  ASSERT_EQ(doc["apps"].size(), 286u);
  EXPECT_EQ(doc["categories"].size(), 9u);
  auto rules = read_apps_catalog_rules(builtin_apps_catalog());
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  // Equal addresses show that repeated calls hand out the same loaded object and don't parse the
  // document again.
  EXPECT_EQ(&load_apps_catalog_rules(), &load_apps_catalog_rules());
  std::size_t metered = 0, blocked = 0, timed = 0;
  for (const auto& r : *rules) {
    // A bool or a comparison adds 0 or 1, so each sum counts the apps that have the property.
    metered += r.metered;
    blocked += !r.blocked_tools.empty();
    timed += r.tool_timeout_seconds.has_value();
  }
  EXPECT_EQ(metered, 41u);
  EXPECT_EQ(blocked, 4u);
  EXPECT_EQ(timed, 9u);
  for (const auto& app : doc["apps"]) {
    SCOPED_TRACE(app.value("id", ""));
    std::string url = app.value("url", "");
    if (app["id"] == "1password") {
      EXPECT_EQ(url, "");
    } else if (!url.empty()) {
      EXPECT_TRUE(url.starts_with("https://"));
    }
  }
}

}  // namespace
}  // namespace qv::mcp
