// The chat page's MCP App host (web/mcp_app_host.js) in headless Chromium. Alone, with a
// recording command caller and a fake clock the driver steps: which cards a message shows and
// their headers, the frames it makes, the JSON-RPC answers, the tool-call and link limits, the
// heights and the notifications. Then inside the running quonvelli: the workspace page the
// program serves loads the host, which asks `mcp_app_frame` over the IPC and hosts the stored
// interface in the frame the program serves under `quonmcpapp:`.
#include <gtest/gtest.h>

#include <fstream>

#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/json.h"
#include "app/core/paths.h"
#include "app/mcp/app_interfaces.h"
#include "app/mcp/app_frames.h"
#include "app/mcp/apps.h"
#include "app/platform/process.h"
#include "app/settings/settings.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"

namespace qv::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a page driver of tests/support/clients with node; its one line of JSON output.
Json run_driver(const std::string& script, std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {}) {
  const auto clients = test::source_path("tests/support/clients");
  EXPECT_TRUE(fs::exists(clients / "node_modules")) << "the test clients are installed by scripts/install-deps --tests";
  platform::SpawnOptions options;
  options.argv = {"node", (clients / script).string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = clients;
  options.env = std::move(env);
  auto ran = platform::run_process(std::move(options), "", 110s);
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
  if (!ran) return Json();
  EXPECT_TRUE(ran->status.success()) << ran->err;
  Json out = Json::parse(ran->out, nullptr, false);
  EXPECT_TRUE(out.is_object()) << ran->out << ran->err;
  EXPECT_FALSE(out.contains("error")) << out.dump(1) << ran->err;
  EXPECT_FALSE(out.contains("pageErrors")) << out.dump(1);
  return out;
}

Json card(std::string id, std::string connector, std::string uri) {
  return {{"id", std::move(id)}, {"connector", std::move(connector)}, {"resourceUri", std::move(uri)}};
}

// What the rules are asked, in the order the answers are checked below.
const Json& pure_inputs() {
  static const Json inputs = {
      {"selection",
       Json::array({
           // Six cards, the fifth repeating the first's connection and interface: it takes the
           // first's place, which falls outside the last four.
           Json::array({card("1", "mcp:x", "ui://a"), card("2", "mcp:y", "ui://a"), card("3", "mcp:x", "ui://b"),
                        card("4", "mcp:z", "ui://a"), card("5", "mcp:x", "ui://a"), card("6", "mcp:w", "ui://a")}),
           // A repeat late in the list moves the newest card forward.
           Json::array({card("1", "mcp:x", "ui://a"), card("2", "mcp:y", "ui://a"), card("3", "mcp:x", "ui://a")}),
           Json::array({card("1", "api:0123", "ui://a"), card("2", "mcp:0123", "ui://a")}),
           Json::array(),
       })},
      {"headers",
       Json::array({
           {{"serverName", " Notion \u00b7 work \u00b7 team "}, {"connector", "mcp:notion"}, {"toolName", "search"}},
           {{"serverName", "  "}, {"connector", "api:0123456789abcdef0123456789abcdef"}, {"toolName", "x"}},
           {{"connector", "mcp:weather"}, {"toolName", "x"}},
           {{"serverName", "Acme\u00b7Corp"}, {"connector", "mcp:a"}, {"toolName", "x"}},
           {{"serverName", std::string(70, 'n') + " \u00b7 " + std::string(70, 'a')}, {"connector", "mcp:a"},
            {"toolName", "x"}},
           {{"serverName", std::string(59, 'n') + "\U0001F600\U0001F600"}, {"connector", "mcp:a"}, {"toolName", "x"}},
       })},
      {"titles", Json::array({"getHTMLPage", "list_open-issues", "v2Beta", "  fetch.issues:all/now  ", "ABCDef",
                              "already Spaced  words", "___", "", std::string(90, 'w'), "\u00e9t\u00e9Chaud"})},
      {"addresses",
       Json::array({
           Json::array({"http://quonmcpapp.localhost/f1", "0123456789abcdef01234567"}),
           Json::array({"https://quonmcpapp.localhost:8443/f1", "0123456789abcdef01234567"}),
           Json::array({"quonmcpapp://localhost/f1", "0123456789abcdef01234567"}),
           Json::array({"http://quonmcpapp.localhost/f1", "0123456789ABCDEF01234567"}),
           Json::array({"http://quonmcpapp.localhost/f1", "0123456789abcdef0123456"}),
           Json::array({"http://quonmcpapp.localhost/f1", Json(nullptr)}),
           Json::array({"http://quonpage.localhost/f1", "0123456789abcdef01234567"}),
       })},
  };
  return inputs;
}

// The driver's run of the named scenarios ("pure" for the rules), in a browser of its own.
class McpAppHostInChromium : public ::testing::Test {
 protected:
  void run(const std::string& names) {
    const fs::path inputs = dir_.path() / "pure.json";
    std::ofstream(inputs) << pure_inputs().dump();
    // The browser's own time zone reaches the interface.
    out_ = run_driver("app_host_page.mjs", {test::source_path("web").string(), inputs.string(), names},
                      {{"TZ", "America/Sao_Paulo"}});
  }
  const Json& pure(const char* name) const { return out_["pure"][name]; }
  const Json& scenario(const char* name) const {
    const Json& s = out_["scenarios"][name];
    EXPECT_TRUE(s.is_object() || s.is_array()) << name << " did not run: " << out_.dump();
    EXPECT_FALSE(s.is_object() && s.contains("failed")) << name << ": " << s.dump();
    return s;
  }
  test::TempDir dir_;
  Json out_;
};

Json rpc_error(int code, std::string message) { return {{"code", code}, {"message", std::move(message)}}; }

TEST_F(McpAppHostInChromium, AMessageShowsItsLastFourDistinctCards) {
  run("pure");
  const std::vector<Json> expected = {Json::array({"2", "3", "4", "6"}), Json::array({"3", "2"}),
                                      Json::array({"1", "2"}), Json::array()};
  ASSERT_EQ(pure("selection").size(), expected.size()) << pure("selection").dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(pure_inputs()["selection"][i].dump());
    EXPECT_EQ(pure("selection")[i], expected[i]);
  }
}

TEST_F(McpAppHostInChromium, CardHeadersNameTheAppTheAccountAndTheTool) {
  run("pure");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Notion", "work \u00b7 team"},
      {"0123456789abcdef0123456789abcdef", ""},
      {"weather", ""},
      {"Acme\u00b7Corp", ""},
      {std::string(60, 'n'), std::string(60, 'a')},
      // Cut by characters: the emoji stays whole.
      {std::string(59, 'n') + "\U0001F600", ""},
  };
  ASSERT_EQ(pure("headers").size(), expected.size()) << pure("headers").dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(pure_inputs()["headers"][i].dump());
    EXPECT_EQ(pure("headers")[i]["app"], expected[i].first);
    EXPECT_EQ(pure("headers")[i]["account"], expected[i].second);
  }
  const std::vector<std::string> titles = {"Get HTML Page", "List open issues", "V2 Beta", "Fetch issues all now",
                                           "ABC Def", "Already Spaced words", "___", "", "W" + std::string(79, 'w'),
                                           "\u00c9t\u00e9 Chaud"};
  ASSERT_EQ(pure("titles").size(), titles.size()) << pure("titles").dump();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(pure_inputs()["titles"][i].dump());
    EXPECT_EQ(pure("titles")[i], titles[i]);
  }
}

TEST_F(McpAppHostInChromium, FrameAddressesMoveTheEngineHostBelowThePartition) {
  run("pure");
  const Json expected = Json::array({"http://quonmcpapp.0123456789abcdef01234567.localhost/f1",
                                     "https://quonmcpapp.0123456789abcdef01234567.localhost:8443/f1",
                                     "quonmcpapp://0123456789abcdef01234567.localhost/f1", nullptr, nullptr, nullptr,
                                     nullptr});
  EXPECT_EQ(pure("addresses"), expected);
}

TEST_F(McpAppHostInChromium, HeightsAreRememberedForTwoHundredCardsOldestFirst) {
  run("pure");
  EXPECT_EQ(pure("memory"), Json({{"size", 200}, {"c0", nullptr}, {"c1", 101}, {"c200", 300}}));
}

TEST_F(McpAppHostInChromium, ACardOpensASandboxedFrameAtTheCoresAddress) {
  run("frame,frame_failures,replaced_frame");
  const Json& s = scenario("frame");
  EXPECT_EQ(s["sandbox"], "allow-scripts allow-same-origin");
  EXPECT_EQ(s["referrerpolicy"], "no-referrer");
  EXPECT_EQ(s["allow"], "");
  EXPECT_EQ(s["title"], "Clock \u00b7 Show Time");
  EXPECT_EQ(s["src"], "http://quonmcpapp.0123456789abcdef01234567.localhost/f1");
  EXPECT_EQ(s["request"], Json::parse(R"({"request":{"connector":"mcp:clock","documentSha256":")" +
                                      std::string(64, 'd') +
                                      R"(","csp":{"connectDomains":[]},"companionId":"quon"}})"));
  EXPECT_EQ(s["cards"][0]["state"], "loading");
  EXPECT_EQ(s["cards"][0]["shown"], 160);

  const Json& f = scenario("frame_failures");
  const std::vector<std::pair<const char*, const char*>> failures = {
      {"core sentence", "Only a chat can show a connector's interface."},
      {"bad partition", "This interface is no longer available."},
      {"no sentence", "This interface is no longer available."}};
  for (const auto& [label, sentence] : failures) {
    SCOPED_TRACE(label);
    EXPECT_EQ(f[label], Json({{"state", "failed"}, {"shown", 72}, {"frame", nullptr}, {"fold", nullptr},
                              {"failure", sentence}}));
  }
  // "Try again" asks the core for a new frame.
  EXPECT_EQ(f["retried"]["state"], "loading");
  EXPECT_EQ(f["retried"]["failure"], nullptr);
  EXPECT_EQ(f["retried"]["frames"], 3);

  // A refreshed card's late answers never reach its new frame, which starts over.
  const Json& r = scenario("replaced_frame");
  EXPECT_EQ(r["frames"], Json::array({"f1", "f2"}));
  EXPECT_EQ(r["oldGone"], true);
  EXPECT_EQ(r["leaked"], Json::array());
  EXPECT_EQ(r["fresh"], true);
}

TEST_F(McpAppHostInChromium, TheHostAnswersInitializePingAndDisplayModesAndRefusesTheRest) {
  run("initialize,sources");
  const Json& s = scenario("initialize");
  const Json expected = Json::parse(R"x({"jsonrpc":"2.0","id":1,"result":{
    "protocolVersion":"2026-01-26","hostInfo":{"name":"Quonvelli","version":"1"},
    "hostCapabilities":{"openLinks":{},"serverTools":{},"logging":{}},
    "hostContext":{"theme":"dark","styles":{"variables":{"--color-background-primary":"#111418",
      "--color-text-primary":"#f1f1f1","--color-border-primary":"rgba(255,255,255,.1)","--font-sans":"Inter, sans-serif"}},
      "displayMode":"inline","availableDisplayModes":["inline"],"containerDimensions":{"maxHeight":1600,"width":640},
      "locale":"en-US","timeZone":"America/Sao_Paulo","platform":"desktop","deviceCapabilities":{"touch":false,"hover":true}}}})x");
  EXPECT_EQ(s["init"], expected);
  EXPECT_EQ(s["others"]["ping"]["result"], Json::object());
  EXPECT_EQ(s["others"]["ui/request-display-mode"]["result"], Json({{"mode", "inline"}}));
  EXPECT_EQ(s["others"]["resources/list"]["error"], rpc_error(-32601, "This host does not offer that method."));

  // Messages from elsewhere, or not JSON-RPC 2.0 objects, are not answered.
  const Json& sources = scenario("sources");
  EXPECT_EQ(sources["strayCalls"], 0);
  EXPECT_EQ(sources["unanswered"], Json::array());
}

TEST_F(McpAppHostInChromium, AFrameThatLeftItsOriginIsNeitherHeardNorAnswered) {
  run("navigated_away");
  // The interface sent a call, then navigated its frame to another site, which calls again.
  const Json& s = scenario("navigated_away");
  EXPECT_EQ(s["calls"], 1) << "the other site's call reached the core";
  EXPECT_EQ(s["answered"], false);
  EXPECT_EQ(s["received"], 0) << "the first call's answer or the tool's data went to the other site";
}

TEST_F(McpAppHostInChromium, ToolCallsReachTheCoreWithTheCardsCompanionAndConnection) {
  run("tool_calls");
  const Json& s = scenario("tool_calls");
  for (const char* label : {"129 characters", "empty", "not a string", "missing"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(s["refused"][label], rpc_error(-32602, "A tool name is required."));
  }
  EXPECT_EQ(s["before"], 0) << "a refused call reached the core";
  EXPECT_EQ(s["request"], Json({{"request",
                                 {{"companionId", "quon"}, {"connector", "mcp:clock"}, {"tool", std::string(128, 't')},
                                  {"arguments", Json::object()}}}}));
  EXPECT_EQ(s["result"], Json::parse(R"({"content":[{"type":"text","text":"done"}],"isError":false})"));
  EXPECT_EQ(s["failingRequest"]["request"]["arguments"], Json({{"a", 1}}));
  EXPECT_EQ(s["failure"], Json({{"code", -32000}, {"length", 500}}));
}

TEST_F(McpAppHostInChromium, ToolCallsOfACardAreLimitedAtOnceAndPerMinute) {
  run("concurrency,per_minute,per_minute_gives_up,left_while_waiting");
  struct Case {
    const char* scenario;
    Json expected;
  };
  const Json busy = rpc_error(-32000, "Too many calls. Try again shortly.");
  const std::vector<Case> cases = {
      // 2 run, 6 wait, the 9th is refused at once; the 3rd starts when one ends; the other
      // waiters give up after 20 s.
      {"concurrency",
       {{"started", 2}, {"ninth", busy}, {"thirdWaiting", true}, {"afterOneEnds", 3},
        {"stillWaiting", Json::array({true, true, true, true, true})},
        {"late", Json::array({-32000, -32000, -32000, -32000, -32000})}, {"total", 3}}},
      // The 31st call within a minute starts once the oldest of the thirty is a minute old.
      {"per_minute", {{"atOnce", 30}, {"before", 30}, {"after", 31}}},
      // ...or gives up after 20 s of waiting.
      {"per_minute_gives_up", {{"waiting", true}, {"answer", busy}, {"total", 30}}},
      // A waiting call of a card that left the page never reaches the core.
      {"left_while_waiting", {{"started", 2}, {"after", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(scenario(c.scenario), c.expected);
  }
}

TEST_F(McpAppHostInChromium, OnlyHttpLinksOpenAndFiveAMinuteAcrossFrames) {
  run("links");
  const Json& s = scenario("links");
  for (const char* url : {"mailto:me@acme.com", "javascript:alert(1)", "ftp://acme.com/x", "//acme.com", "4097 characters"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(s["refused"][url], rpc_error(-32602, "Only http and https links can open."));
  }
  EXPECT_EQ(s["opened"], Json::array({Json::object(), Json::object(), Json::object(), Json::object(), Json::object(),
                                      rpc_error(-32000, "Too many links. Try again shortly.")}));
  EXPECT_EQ(s["urls"], Json::array({"https://acme.com/1", "HTTP://acme.com/2", "https://acme.com/aaa",
                                    "http://acme.com/4", "https://acme.com/5"}));
  EXPECT_EQ(s["later"], Json::object());
}

TEST_F(McpAppHostInChromium, InitializedDeliversTheInputAndResultOnceAndNudgesTheHeight) {
  run("initialized,no_card_no_defaults");
  const Json& s = scenario("initialized");
  EXPECT_EQ(s["received"], Json::parse(R"([
    {"jsonrpc":"2.0","method":"ui/notifications/tool-input","params":{"arguments":{"zone":"UTC"}}},
    {"jsonrpc":"2.0","method":"ui/notifications/tool-result","params":{"content":[{"type":"text","text":"12:00"}]}}])"));
  // One pixel taller and back while the card is still loading.
  EXPECT_GE(s["nudged"].get<int>(), 2);
  EXPECT_EQ(s["cards"][0]["frame"], 160);
  EXPECT_EQ(scenario("no_card_no_defaults"), Json::parse(R"([
    {"jsonrpc":"2.0","method":"ui/notifications/tool-input","params":{"arguments":{}}},
    {"jsonrpc":"2.0","method":"ui/notifications/tool-result","params":{}}])"));
}

Json shown(const char* state, int shown, Json frame, Json fold) {
  return {{"state", state}, {"shown", shown}, {"frame", std::move(frame)}, {"fold", std::move(fold)}, {"failure", nullptr}};
}

TEST_F(McpAppHostInChromium, SizeReportsSetTheHeightWithinBoundsAndFoldTallCards) {
  run("heights");
  const Json& s = scenario("heights");
  // After each report, in order: 5000 is 1600 folded at 440; 0, -3, "300" and null change
  // nothing; 20 is 48; 300.2 rounds up; 600 folds again.
  const std::vector<Json> after = {shown("ready", 440, 1600, "Show more"), shown("ready", 440, 1600, "Show more"),
                                   shown("ready", 440, 1600, "Show more"), shown("ready", 440, 1600, "Show more"),
                                   shown("ready", 440, 1600, "Show more"), shown("ready", 48, 48, nullptr),
                                   shown("ready", 301, 301, nullptr),     shown("ready", 440, 600, "Show more")};
  ASSERT_EQ(s["seen"].size(), after.size()) << s.dump();
  for (std::size_t i = 0; i < after.size(); ++i) {
    Json seen = s["seen"][i];
    SCOPED_TRACE(seen["height"].dump());
    seen.erase("height");
    EXPECT_EQ(seen, after[i]);
  }
  EXPECT_EQ(s["expanded"], shown("ready", 600, 600, "Show less"));
  // Drawn again, the card starts at its last height.
  EXPECT_EQ(s["redrawn"], shown("loading", 440, 600, "Show more"));
}

TEST_F(McpAppHostInChromium, TheCoresHeightCountsOnlyForAnInterfaceThatNeverStarts) {
  run("core_height,core_height_after_initialize,ready_without_report");
  const Json& never = scenario("core_height");
  EXPECT_EQ(never["reported"], shown("loading", 160, 160, nullptr));
  EXPECT_EQ(never["early"], shown("loading", 160, 160, nullptr));
  EXPECT_EQ(never["applied"], shown("ready", 300, 300, nullptr));
  // An interface that asked to initialise gets it only when 5 s pass without its own report.
  const Json& started = scenario("core_height_after_initialize");
  EXPECT_EQ(started["at1500"], shown("loading", 160, 160, nullptr));
  EXPECT_EQ(started["at5000"], shown("ready", 300, 300, nullptr));
  const Json& silent = scenario("ready_without_report");
  EXPECT_EQ(silent["before"], shown("loading", 160, 160, nullptr));
  EXPECT_EQ(silent["after"], shown("ready", 160, 160, nullptr));
}

// ---- inside the running program ----

// An interface that starts as the MCP Apps protocol says, reports its own height once it has
// the tool's result, tries one address its policy does not allow, and calls one tool of its
// server through the host.
constexpr std::string_view kInterface = R"x(<!doctype html><html><head><title>Clock</title></head><body><p>clock</p><script>
window.received = []; window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.effectiveDirective));
addEventListener("message", (e) => {
  if (e.source !== parent) return;
  const m = e.data;
  if (m.id === 2) {
    window.toolAnswer = m;
  } else if (m.id === 1) {
    window.initializeAnswer = m;
    parent.postMessage({ jsonrpc: "2.0", method: "ui/notifications/initialized" }, "*");
  } else if (m.method) {
    window.received.push(m);
    if (m.method !== "ui/notifications/tool-result") return;
    parent.postMessage({ jsonrpc: "2.0", method: "ui/notifications/size-changed", params: { height: 321 } }, "*");
    parent.postMessage({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "search", arguments: {} } }, "*");
    fetch("https://blocked.acme.com/x").catch(() => {}).finally(() => { window.done = true; });
  }
});
parent.postMessage({ jsonrpc: "2.0", id: 1, method: "ui/initialize",
                     params: { protocolVersion: "2026-01-26", appInfo: { name: "clock", version: "1" }, appCapabilities: {} } }, "*");
</script></body></html>)x";

TEST(McpAppHostInTheProgram, TheWorkspacePageHostsTheStoredInterfaceInTheProgramsFrame) {
  test::ProgramHome home;
  auto digest = store_mcp_app_document(kInterface, home.data() / "Quonvelli" / "mcp-apps");
  ASSERT_TRUE(digest) << digest.error().message;
  // The card as a chat message carries it.
  const OrderedJson card = OrderedJson::parse(R"({"id":"0123456789abcdef0123456789abcdef","companionId":"quon",
    "connector":"mcp:clock","serverName":"Clock","toolName":"show_time","resourceUri":"ui://clock/app",
    "documentSha256":")" + *digest + R"(","csp":{"connectDomains":["https://api.acme.com"],"resourceDomains":[],
    "frameDomains":[],"baseUriDomains":[]},"permissions":{"camera":false,"microphone":false,"geolocation":false,
    "clipboardWrite":false},"prefersBorder":true,"toolInput":{"zone":"UTC"},
    "toolResult":{"content":[{"type":"text","text":"12:00"}]},"at":1})");
  ASSERT_TRUE(read_mcp_app_card(OrderedJson::parse(card.dump()))) << "the fixture is not a card the core would make";

  // The card's connection is a server of mcp.json that quon was given.
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    const OrderedJson clock = {{"command", test::node_program()},
                               {"args", OrderedJson::array({test::clients_path("mcp_connector_server.mjs"), "tools"})}};
    std::ofstream(app_data_dir() / "mcp.json") << OrderedJson{{"mcpServers", {{"clock", clock}}}}.dump();
    const settings::Settings s = settings::load_settings();
    companions::CompanionsStore store;
    auto quon = companions::load_companion(store, "quon", companions::companion_settings(s));
    ASSERT_TRUE(quon) << quon.error().message;
    quon->mcp_tools = true;
    quon->connector_ids = {"mcp:clock"};
    ASSERT_TRUE(companions::save_companion(store, *quon, companions::companion_settings(s)).ok());
  }

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  const Json out = run_driver("app_host_frame.mjs",
                              {std::to_string(program.port()), program.info()["schemeToken"].get<std::string>(),
                               test::source_path("scripts/call").string(), card.dump()},
                              {{"LOCALAPPDATA", home.local().string()}});
  ASSERT_TRUE(out.is_object());

  // The program served the page and the host script it loads.
  EXPECT_EQ(out["window"], "workspace");
  EXPECT_EQ(out["loaded"], Json::parse(R"([["/workspace.html",200],["/mcp_app_host.js",200]])"));

  const std::string partition = app_frame_partition("quon", "mcp:clock");
  ASSERT_EQ(out["frames"].size(), 1u) << out.dump(1);
  const Json& frame = out["frames"][0];
  EXPECT_TRUE(frame["url"].get<std::string>().starts_with("http://quonmcpapp." + partition + ".localhost/"))
      << frame["url"];
  EXPECT_EQ(frame["status"], 200);
  Csp csp;
  csp.connect_domains = {"https://api.acme.com"};
  EXPECT_EQ(frame["headers"]["content-security-policy"],
            frame_csp_text(csp) + "; sandbox allow-scripts allow-same-origin");
  EXPECT_EQ(out["frameElement"], Json::parse(R"({"sandbox":"allow-scripts allow-same-origin",
    "referrerpolicy":"no-referrer","allow":"","title":"Clock \u00b7 Show time"})"));

  const Json& iface = out["iface"];
  EXPECT_EQ(iface["text"], "clock");
  EXPECT_EQ(iface["initialize"]["result"]["hostInfo"], Json::parse(R"({"name":"Quonvelli","version":"1"})"));
  EXPECT_EQ(iface["initialize"]["result"]["protocolVersion"], "2026-01-26");
  EXPECT_EQ(iface["received"], Json::parse(R"([
    {"jsonrpc":"2.0","method":"ui/notifications/tool-input","params":{"arguments":{"zone":"UTC"}}},
    {"jsonrpc":"2.0","method":"ui/notifications/tool-result","params":{"content":[{"type":"text","text":"12:00"}]}}])"));
  // The program's policy holds inside the frame.
  ASSERT_TRUE(iface["violations"].is_array());
  EXPECT_FALSE(iface["violations"].empty()) << "the frame fetched an address its policy does not list";
  for (const auto& directive : iface["violations"]) EXPECT_EQ(directive, "connect-src");
  EXPECT_EQ(out["card"], Json::parse(R"({"state":"ready","height":"321"})"));
  // The interface's tool call went through the host to the core, waited for the person's
  // approval (given from the island), and the server's answer came back to the frame.
  EXPECT_EQ(out["approved"], 1) << out.dump(1);
  const Json& answered = iface["toolAnswer"];
  ASSERT_TRUE(answered.is_object()) << out.dump(1);
  EXPECT_EQ(answered["result"]["content"], Json::parse(R"([{"type":"text","text":"ok"}])")) << answered.dump();
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::mcp
