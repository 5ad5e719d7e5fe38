/*
 * Exercises web search from end to end without leaving the machine: parsing a saved results page,
 * choosing a hosted search for an engine, reading hosted replies, and falling back when one road
 * fails. The network tests start a loopback peer, put its address into the engine or the services'
 * endpoints, run the search coroutine to its end on a runtime, then compare the result with what
 * the peer, the log and the failure counter recorded. Peers, logs and clocks are reached by
 * reference or pointer, so each is declared before what uses it. A search tries the hosted road
 * first, then the browser if there is one, then the HTML endpoint.
 */
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/json.h"
#include "app/providers/providers.h"
#include "app/tools/web/hosted.h"
#include "app/tools/web/search_internal.h"
#include "tests/support/limit_clock.h"
#include "tests/support/raw_http_server.h"
#include "tests/tools_web/web_fixture.h"

namespace qv::tools::web {
namespace {

using namespace std::chrono_literals;
using qv::test::RawHttpServer;
using qv::test::RawReply;
using qv::test::RawRequest;

// A file that can't be opened gives an empty string rather than an error, so a caller that depends
// on the content has to check for that itself. Binary mode keeps the bytes as stored, with no
// line-end translation on any platform.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_WEB_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

providers::ResolvedEngine engine(std::string provider, std::string base, std::string model, std::uint8_t dialect) {
  providers::ResolvedEngine e;
  // The label is copied before the next line moves the provider away; swapped, the label would be
  // taken from a moved-from string.
  e.label = provider;
  e.provider = std::move(provider);
  e.base_url = std::move(base);
  e.model = std::move(model);
  e.dialect = dialect;
  return e;
}

// Every engine's key is "sk-test".
struct SearchTestKeys final : EngineKeys {
  Result<std::string> api_key(const providers::ResolvedEngine&) const override { return std::string("sk-test"); }
};

// The lines of a search nobody reads.
const qv::test::RecordedLog& unread_search_log() {
  // A function-local static lives until the program ends, so any services object may keep its
  // address. Tests that pass a null log share it, which is why nothing may be asserted on its
  // lines.
  static const qv::test::RecordedLog log;
  return log;
}

// Builds services with test keys and a fixed day. The log is kept as a plain pointer, so a
// caller's own log must outlive the services and every search run with them; null selects the
// shared log.
WebServices quiet_services(const qv::test::RecordedLog* log) {
  WebServices s;
  s.client.proxy = platform::SystemProxy{};
  // The fixed day is what makes whole-result comparisons possible: it appears as
  // "today":"2026-12-19" in the expected JSON further down.
  s.time = &test_support::web_test_day();
  s.keys = std::make_shared<SearchTestKeys>();
  s.log = log != nullptr ? log : &unread_search_log();
  return s;
}

// The limit of 8 is above the three results the page holds, so the first call shows all of them
// and the later call with 1 shows the cut.
TEST(WebSearchResults, ReadsASavedResultsPage) {
  const std::string page = fixture("duckduckgo_results.html");
  // Stops here when the fixture is missing, since an empty page would otherwise look like a parser
  // that finds nothing.
  ASSERT_FALSE(page.empty());
  auto results = parse_search_results(page, 8);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].title, "Tutorial | Tokio - An asynchronous Rust runtime");
  EXPECT_EQ(results[0].url, "https://tokio.rs/tokio/tutorial");
  EXPECT_EQ(results[0].snippet,
            "Tokio is an asynchronous runtime for the Rust programming language. It provides the building blocks "
            "needed for writing network applications & more.");
  // The escapes are the UTF-8 bytes of an em dash, and those two lines below are an ellipsis; the
  // parser has to hand back UTF-8 text, not entities.
  EXPECT_EQ(results[1].title, "Asynchronous Programming in Rust \xE2\x80\x94 the async book");
  EXPECT_EQ(results[1].url, "https://rust-lang.github.io/async-book/");
  EXPECT_EQ(results[1].snippet, "Getting started with async /.await, executors & tasks\xE2\x80\xA6");
  EXPECT_EQ(results[2].url, "https://docs.rs/async-std/latest/async_std/?search=task");
  // A result without a snippet stays in the list with an empty one instead of being dropped or
  // borrowing its neighbour's.
  EXPECT_EQ(results[2].snippet, "");
  EXPECT_EQ(parse_search_results(page, 1).size(), 1u);
  // The message for an empty list depends on the page: a challenge form is reported as a CAPTCHA,
  // while the harmless first 200 bytes of the fixture give the general sentence. The compared
  // prefix is exactly 34 characters long.
  EXPECT_EQ(empty_search_message("<form id=\"challenge-form\"></form>").substr(0, 34), "DuckDuckGo answered with a CAPTCHA");
  EXPECT_EQ(empty_search_message(page.substr(0, 200)), "Web search returned no readable results.");
}

// The title is 200 letters of two bytes each, 400 bytes in all. Cutting at 180 characters leaves
// 360 bytes; a cut counted in bytes would leave 180 and could split a letter in other texts. The
// snippet is plain ASCII, so its 500 characters are also 500 bytes.
TEST(WebSearchResults, CutsTitlesAndSnippetsByCharacters) {
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // é
  const std::string page = "<a class=\"result__a\" href=\"https://a.example/\">" + accented +
                           "</a><a class=\"result__snippet\">" + std::string(600, 's') + "</a>";
  auto results = parse_search_results(page, 5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title.size(), 360u);  // 180 two-byte letters
  EXPECT_EQ(results[0].snippet.size(), 500u);
}

TEST(HostedWeb, ChoosesTheHostedFormOfEachEngine) {
  using K = HostedWebKind;
  const auto a = providers::kDialectAnthropic, o = providers::kDialectOpenAi;
  // The result of the lookup is dereferenced at once, so the id must be one of the built-in
  // providers.
  auto base = [](std::string_view id) { return std::string(providers::builtin_provider(id)->base_url); };
  // Attaches an empty plan: the rows using it show that the mere presence of a council leaves the
  // choice unchanged.
  auto council = [](providers::ResolvedEngine e) {
    e.council = std::make_shared<const providers::CouncilPlan>();
    return e;
  };
  struct Case {
    providers::ResolvedEngine engine;
    K kind;
  };
  // The choice rests on provider id, base address and dialect together. "openai" at its built-in
  // address, even with a slash added, gets the keyed Responses form, but at a proxy address it
  // gets none. "custom" at one and the same address gets the Anthropic form or none depending on
  // the dialect alone, and "claude-code" gets none although its dialect is Anthropic's.
  const std::vector<Case> cases = {
      {engine("openai-codex", "", "gpt", o), K::responses_account},
      {engine("xai-oauth", "", "grok", o), K::responses_account},
      {engine("kimi-code", "", "k2", o), K::kimi_search},
      {engine("google-gemini-cli", "", "gemini", o), K::code_assist},
      {engine("claude-code", "", "sonnet", a), K::none},
      {engine("github-copilot", "https://api.githubcopilot.com", "gpt", o), K::none},
      {engine("openai", base("openai") + "/", "gpt", o), K::responses_key},
      {engine("openai", "https://proxy.example/v1", "gpt", o), K::none},
      {engine("google", base("google"), "gemini", o), K::gemini_key},
      {engine("deepseek", base("deepseek"), "chat", o), K::deepseek_search},
      {engine("openrouter", base("openrouter"), "any", o), K::openrouter_plugin},
      {engine("anthropic", "http://127.0.0.1:9", "claude", a), K::anthropic},
      {engine("custom", "http://gateway.example", "m", a), K::anthropic},
      {engine("custom", "http://gateway.example", "m", o), K::none},
      // A council's speaker searches as its own engine would.
      {council(engine("openai", base("openai"), "gpt", o)), K::responses_key},
      {council(engine("anthropic", "http://127.0.0.1:9", "claude", a)), K::anthropic},
  };
  for (const auto& c : cases) EXPECT_EQ(hosted_web_kind(c.engine), c.kind) << c.engine.provider << " " << c.engine.base_url;
  // The tool's type string follows the model: the 4-6 model gets a later search tool than 4-5, and
  // the fetch tool splits the same way between the two models below. Comparing the dumped text
  // also fixes the order of the keys.
  EXPECT_EQ(anthropic_server_tool("search", "claude-sonnet-4-6").dump(),
            R"({"type":"web_search_20260209","name":"web_search","max_uses":3})");
  EXPECT_EQ(anthropic_server_tool("search", "claude-sonnet-4-5").dump(),
            R"({"type":"web_search_20250305","name":"web_search","max_uses":3})");
  EXPECT_EQ(anthropic_server_tool("fetch", "claude-opus-4-8").dump(),
            R"({"type":"web_fetch_20260209","name":"web_fetch","max_uses":1,"max_content_tokens":12000})");
  EXPECT_EQ(anthropic_server_tool("fetch", "claude-3-haiku").dump(),
            R"({"type":"web_fetch_20250910","name":"web_fetch","max_uses":1,"max_content_tokens":12000})");
}

// The first three addresses are refused: plain http, https with no host, and a scheme that merely
// begins like https. The repeated address then adds no entry but fills the empty title, cut from
// 200 to 180 letters, while the snippet already there stays "first".
TEST(HostedWeb, CitedSourcesKeepEightHttpsAddressesAndFillGaps) {
  std::vector<CitedSource> s;
  add_cited_source(s, "http://plain.example/", "t", "");
  add_cited_source(s, "https://", "t", "");
  add_cited_source(s, "HTTPS-ish://a.example/", "t", "");
  add_cited_source(s, "https://a.example/", "", "first");
  add_cited_source(s, "https://a.example/", std::string(200, 't'), "second");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].title, std::string(180, 't'));
  EXPECT_EQ(s[0].snippet, "first");
  // One entry is already held, so n0 to n6 fill the list to eight and n7 and n8 are dropped. Later
  // sources don't push out earlier ones.
  for (int i = 0; i < 9; ++i) add_cited_source(s, "https://n" + std::to_string(i) + ".example/", "n", "");
  EXPECT_EQ(s.size(), 8u);
  EXPECT_EQ(s.back().url, "https://n6.example/");
}

// Each provider family answers from a loopback peer speaking its own wire format.
TEST(HostedWeb, ReadsTheHostedSearchOfEachProviderFamily) {
  // A row holds both the scripted reply and what must be read from it, so a new provider family
  // needs a new row and, where its headers matter, a check in the loop.
  struct Family {
    const char* name;
    HostedWebKind kind;
    std::string model;
    std::string path;  // where the request must go
    std::string reply;
    std::string content_type;
    std::string answer;
    // Compared as a whole list, so order counts as well as content.
    std::vector<std::string> urls;
    std::string request_check;  // a piece the request body must hold
  };
  // In the first reply the http address is dropped and the second mention of one.example is
  // merged, leaving one and three. The second reply is an event stream whose opening event carries
  // no answer; the search call's own sources come before the text's citations. The third splits
  // its text in two parts, which are joined without a separator into "Grounded answer.".
  const std::vector<Family> families = {
      {"anthropic", HostedWebKind::anthropic, "claude-sonnet-4-6", "/v1/messages",
       R"({"content":[{"type":"server_tool_use","name":"web_search"},{"type":"web_search_tool_result","content":[{"url":"https://one.example/","title":"One"},{"url":"http://two.example/","title":"Two"}]},{"type":"text","text":"It is 12 degrees.","citations":[{"url":"https://three.example/","title":"Three","cited_text":"12 degrees"},{"url":"https://one.example/","title":"Other","cited_text":"later"}]}]})",
       "application/json", "It is 12 degrees.", {"https://one.example/", "https://three.example/"},
       R"("tools":[{"type":"web_search_20260209","name":"web_search","max_uses":3}])"},
      {"responses", HostedWebKind::responses_key, "gpt-5", "/responses",
       "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
       "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"web_search_call\",\"action\":"
       "{\"sources\":[{\"url\":\"https://src.example/a\",\"title\":\"A\"}]}},{\"type\":\"message\",\"content\":[{"
       "\"type\":\"output_text\",\"text\":\"Answer\",\"annotations\":[{\"type\":\"url_citation\",\"url\":"
       "\"https://cite.example/\",\"title\":\"C\"}]}]}]}}\n\n",
       "text/event-stream", "Answer", {"https://src.example/a", "https://cite.example/"},
       R"("include":["web_search_call.action.sources"])"},
      {"gemini", HostedWebKind::gemini_key, "models/gemini-2.5-flash", "/models/gemini-2.5-flash:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":"Grounded "},{"text":"answer."}]},"groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://ground.example/","title":"G"}}]}}]})",
       "application/json", "Grounded answer.", {"https://ground.example/"}, R"("tools":[{"google_search":{}}])"},
  };
  for (const auto& f : families) {
    // A fresh peer for each row keeps the recorded requests apart, so exactly one request is
    // expected below. The handler refers to the row, which outlives the peer.
    RawHttpServer peer([&](const RawRequest&) { return RawReply::text(200, f.reply, {{"Content-Type", f.content_type}}); });
    auto services = quiet_services(nullptr);
    // The Gemini base ends in "/openai/", yet the expected path starts at "/models/", so the
    // search must strip that suffix first. The model's own "models/" prefix must not be doubled
    // either.
    const std::string base = f.kind == HostedWebKind::gemini_key ? peer.url("") + "/openai/" : peer.url("");
    auto e = engine("p", base, f.model, f.kind == HostedWebKind::anthropic ? providers::kDialectAnthropic : providers::kDialectOpenAi);
    AsyncRuntime rt{2, 1};
    auto answer = test_support::run_on(rt, hosted_search(services, e, f.kind, "Search the web for: x", "sk-test"));
    ASSERT_TRUE(answer.ok()) << f.name << ": " << answer.error().message;
    EXPECT_EQ(answer->answer, f.answer) << f.name;
    std::vector<std::string> urls;
    for (const auto& s : answer->sources) urls.push_back(s.url);
    EXPECT_EQ(urls, f.urls) << f.name;
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << f.name;
    EXPECT_EQ(requests[0].target, f.path) << f.name;
    EXPECT_NE(requests[0].body.find(f.request_check), std::string::npos) << f.name << ": " << requests[0].body;
    if (f.kind == HostedWebKind::anthropic) {
      EXPECT_EQ(requests[0].header("x-api-key"), "sk-test");
      EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
      // The snippet comes from the citation's cited text. The title checked next stays "One"
      // although a later citation calls the same address "Other": a filled field is not
      // overwritten.
      EXPECT_EQ(answer->sources[1].snippet, "12 degrees");
      EXPECT_EQ(answer->sources[0].title, "One");
    }
    if (f.kind == HostedWebKind::responses_key) {
      EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    }
    if (f.kind == HostedWebKind::gemini_key) {
      EXPECT_EQ(requests[0].header("x-goog-api-key"), "sk-test");
    }
  }
}

TEST(HostedWeb, ReadsTheSearchesBuiltForOpenRouterAndDeepSeek) {
  // One peer plays both services and tells them apart by path; a request to anything but the chat
  // path gets the result list.
  RawHttpServer peer([](const RawRequest& r) {
    if (r.target == "/chat/completions")
      return RawReply::text(200,
                            R"({"choices":[{"message":{"content":"Routed.","annotations":[{"type":"url_citation","url_citation":{"url":"https://r.example/","title":"R","content":"snip"}}]}}]})",
                            {{"Content-Type", "application/json"}});
    // The first entry has a summary and the second only content, so the snippets checked below
    // show that content stands in where the summary is absent.
    return RawReply::text(200, R"({"results":[{"url":"https://d.example/","title":"D","summary":"sum"},{"url":"https://e.example/","title":"E","content":"body"}]})",
                          {{"Content-Type", "application/json"}});
  });
  auto services = quiet_services(nullptr);
  // This search takes its address from the services' endpoints, with "/v1/tools/search" added to
  // it.
  services.endpoints.deepseek = peer.url("");
  AsyncRuntime rt{2, 1};
  auto routed = test_support::run_on(
      rt, own_hosted_search(services, engine("openrouter", peer.url(""), "m", providers::kDialectOpenAi),
                            HostedWebKind::openrouter_plugin, "prompt", "sk-or", "q", 3));
  ASSERT_TRUE(routed.ok()) << routed.error().message;
  EXPECT_EQ(routed->answer, "Routed.");
  ASSERT_EQ(routed->sources.size(), 1u);
  EXPECT_EQ(routed->sources[0].snippet, "snip");
  auto listed = test_support::run_on(
      rt, own_hosted_search(services, engine("deepseek", peer.url(""), "m", providers::kDialectOpenAi),
                            HostedWebKind::deepseek_search, "prompt", "sk-ds", "q", 4));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->sources.size(), 2u);
  EXPECT_EQ(listed->sources[0].snippet, "sum");
  EXPECT_EQ(listed->sources[1].snippet, "body");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Whole bodies are compared, because the two roads use the same arguments differently: this one
  // sends the prompt and turns the final 3 into max_results, while the other sends the bare query
  // "q" with a count of 4 and leaves the prompt out.
  EXPECT_EQ(requests[0].body, R"({"model":"m","messages":[{"role":"user","content":"prompt"}],"plugins":[{"id":"web","max_results":3}]})");
  EXPECT_EQ(requests[1].target, "/v1/tools/search");
  EXPECT_EQ(requests[1].body, R"({"query":"q","count":4})");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-ds");
}

// A client error turns the hosted road off for that engine; an answer without sources counts
// one, so two of them do the same; the program's own search answers meanwhile.
TEST(WebSearch, FallsBackToTheHtmlEndpointAndRemembersFailingEngines) {
  const std::string page = fixture("duckduckgo_results.html");
  RawHttpServer ddg([&](const RawRequest&) { return RawReply::text(200, page, {{"Content-Type", "text/html"}}); });
  // Selects the provider's behaviour: 0 refuses the request, 1 answers without sources, anything
  // else answers with one. It is atomic because the peer's handler reads it while the test changes
  // it between searches.
  std::atomic<int> mode{0};
  RawHttpServer provider([&](const RawRequest&) {
    if (mode == 0) return RawReply::text(400, R"({"error":{"message":"bad tool"}})", {{"Content-Type", "application/json"}});
    if (mode == 1) return RawReply::text(200, R"({"content":[{"type":"text","text":"From memory."}]})", {{"Content-Type", "application/json"}});
    return RawReply::text(200, R"({"content":[{"type":"text","text":"Found.","citations":[{"url":"https://f.example/","title":"F","cited_text":"c"}]}]})",
                          {{"Content-Type", "application/json"}});
  });
  qv::test::RecordedLog recorded;
  // All the searches of this test share one services object, since the failure counts are kept
  // there; a new one for each stage would lose what the test is about.
  auto services = quiet_services(&recorded);
  services.endpoints.duckduckgo_html = ddg.url("");
  AsyncRuntime rt{2, 1};
  // The spaces around the query must be trimmed, as the expected results show, and the count of 2
  // cuts the fixture's three results to two. The temporary arguments and the engine pointer stay
  // valid because the search is run to its end inside this one expression.
  auto search = [&](const providers::ResolvedEngine& e) {
    return test_support::run_on(rt, run_web_search(services, OrderedJson{{"query", "  rust async runtime "}, {"count", 2}}, &e));
  };
  auto failing = engine("anthropic", provider.url(""), "claude-x", providers::kDialectAnthropic);
  auto first = search(failing);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first,
            R"({"query":"rust async runtime","today":"2026-12-19","results":[{"title":"Tutorial | Tokio - An asynchronous Rust runtime","url":"https://tokio.rs/tokio/tutorial","snippet":"Tokio is an asynchronous runtime for the Rust programming language. It provides the building blocks needed for writing network applications & more."},{"title":"Asynchronous Programming in Rust — the async book","url":"https://rust-lang.github.io/async-book/","snippet":"Getting started with async /.await, executors & tasks…"}],"untrusted":true})");
  ASSERT_EQ(recorded.lines().size(), 1u);
  EXPECT_EQ(recorded.lines()[0], "hosted search on Anthropic: HTTP 400: bad tool");
  // A single HTTP 400 counts as two failures, which already reaches the point where the engine's
  // hosted road is skipped.
  EXPECT_EQ(services.failures->count(failing), 2);
  ASSERT_TRUE(search(failing).ok());
  EXPECT_EQ(provider.requests().size(), 1u);  // the second search skipped the provider
  EXPECT_EQ(ddg.requests().size(), 2u);
  EXPECT_EQ(ddg.requests()[0].target, "/html/?q=rust+async+runtime&kp=-1");
  EXPECT_EQ(ddg.requests()[0].header("user-agent"), "Mozilla/5.0 (compatible; Quonvelli/1.0)");

  mode = 1;
  // Only the model differs from the engine that failed before, and its count still starts afresh:
  // 1 after its first vague answer, not 3.
  auto vague = engine("anthropic", provider.url(""), "claude-y", providers::kDialectAnthropic);
  ASSERT_TRUE(search(vague).ok());
  EXPECT_EQ(recorded.lines().back(), "hosted search on Anthropic: the provider answered without searching");
  EXPECT_EQ(services.failures->count(vague), 1);
  // One counted failure is below two, so the provider is asked again here, and now succeeds.
  mode = 2;
  auto found = search(vague);
  ASSERT_TRUE(found.ok());
  // The "answer" field is there because a hosted search wrote one; the earlier result from the
  // HTML endpoint has no such field.
  EXPECT_EQ(*found,
            R"({"query":"rust async runtime","today":"2026-12-19","results":[{"title":"F","url":"https://f.example/","snippet":"c"}],"untrusted":true,"answer":"Found."})");
  // An answer with a source clears the count, so failures must follow each other without a success
  // between them to turn the road off.
  EXPECT_EQ(services.failures->count(vague), 0);
}

TEST(WebSearch, RefusesQueriesAndReportsTheEndpointsFailures) {
  // The query chooses the reply: "down" gives a server error, "captcha" a challenge page, and
  // other queries a page with no results.
  RawHttpServer ddg([](const RawRequest& r) {
    if (r.target.find("q=down") != std::string::npos) return RawReply::text(503, "busy");
    if (r.target.find("q=captcha") != std::string::npos)
      return RawReply::text(200, "<div class=\"g-recaptcha\"></div>", {{"Content-Type", "text/html"}});
    return RawReply::text(200, "<p>nothing</p>", {{"Content-Type", "text/html"}});
  });
  auto services = quiet_services(nullptr);
  services.endpoints.duckduckgo_html = ddg.url("");
  AsyncRuntime rt{2, 1};
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  struct Case {
    OrderedJson arguments;
    std::string error;
  };
  // Length is counted in characters after trimming. The 300 accented letters take 600 bytes and
  // still pass, reaching the peer and failing there for lack of results; one more letter makes 301
  // and is refused. Blank text and a number get the same sentence as a query that is too long.
  const std::vector<Case> cases = {
      {OrderedJson{{"query", "   "}}, "Search query must be 1–300 characters."},
      {OrderedJson{{"query", accented + "e"}}, "Search query must be 1–300 characters."},
      {OrderedJson{{"query", 5}}, "Search query must be 1–300 characters."},
      {OrderedJson{{"query", "down"}}, "Web search returned HTTP 503 Service Unavailable."},
      {OrderedJson{{"query", "captcha"}},
       "DuckDuckGo answered with a CAPTCHA instead of results (temporary rate limit) — retrying right away will be "
       "blocked the same way. Keep going without it: use web_fetch with a known URL (the official site, a docs page, "
       "Wikipedia or a raw file), or open a search page with computer_browser."},
      {OrderedJson{{"query", accented}}, "Web search returned no readable results."},
  };
  for (const auto& c : cases) {
    // With a null engine no hosted search is tried, so each error comes from the query check or
    // from the HTML endpoint.
    auto r = test_support::run_on(rt, run_web_search(services, c.arguments, nullptr));
    ASSERT_FALSE(r.ok()) << c.arguments.dump();
    EXPECT_EQ(r.error().message, c.error) << c.arguments.dump();
  }
}

// A hosted search's failure as the sentence, or "answered".
Task<Result<std::string>> hosted_outcome(const WebServices& services, HostedWebKind kind, providers::ResolvedEngine e) {
  // This starting failure is replaced in both branches. The engine is taken by value so that it
  // lives in the coroutine, while the services are a reference and must outlive the task.
  Hosted<HostedAnswer> answer = HostedFailure("");
  if (kind == HostedWebKind::openrouter_plugin || kind == HostedWebKind::deepseek_search)
    answer = co_await own_hosted_search(services, e, kind, "prompt", "sk-test", "q", 3);
  else
    answer = co_await hosted_search(services, e, kind, "prompt", "sk-test");
  if (answer) co_return std::string("answered");
  // Keeps just the message, which gives hosted searches the same result type as the program's own
  // search and lets one table hold both.
  co_return fail(answer.error().message);
}

// The program's own search; the arguments live in the coroutine.
Task<Result<std::string>> own_search_outcome(const WebServices& services, OrderedJson arguments) {
  // Awaiting here, instead of returning the inner task, keeps the arguments alive until the search
  // ends. The table below needs this: its lambda builds the JSON as a temporary and returns the
  // task before it has finished.
  co_return co_await run_web_search(services, arguments, nullptr);
}

// A peer that takes each request and never answers: every road's request ends at its own
// limit, measured on the client's clock, and the next road or the error follows.
TEST(WebSearch, ARequestThatNeverAnswersEndsAtItsRoadsLimit) {
  RawHttpServer peer([](const RawRequest&) { return RawReply().stall(); });
  AsyncRuntime rt{2, 1};
  const std::string base = peer.url("");
  using Search = std::function<Task<Result<std::string>>(const WebServices&)>;
  // Kind and engine are captured by value, because the returned function is stored in the table
  // and called long after this call is over.
  auto hosted = [](HostedWebKind kind, providers::ResolvedEngine e) -> Search {
    return [kind, e](const WebServices& services) { return hosted_outcome(services, kind, e); };
  };
  struct Case {
    std::string name;
    Search search;
    std::chrono::seconds limit;
    std::string error;
  };
  // The pattern is filled in at run time with 120 or 20, hence fmt::runtime, which skips the
  // compile-time check a literal would get.
  const std::string stopped = "The request to 127.0.0.1 took longer than {} seconds and was stopped.";
  const std::string hosted_error = "could not reach the provider: " + fmt::format(fmt::runtime(stopped), 120);
  const std::vector<Case> cases = {
      {"OpenRouter's web plugin",
       hosted(HostedWebKind::openrouter_plugin, engine("openrouter", base, "m", providers::kDialectOpenAi)), 120s,
       hosted_error},
      {"DeepSeek's search", hosted(HostedWebKind::deepseek_search, engine("deepseek", base, "m", providers::kDialectOpenAi)),
       120s, hosted_error},
      {"Anthropic's server tool",
       hosted(HostedWebKind::anthropic, engine("anthropic", base, "claude-x", providers::kDialectAnthropic)), 120s,
       hosted_error},
      {"the Responses API", hosted(HostedWebKind::responses_key, engine("openai", base, "gpt-x", providers::kDialectOpenAi)),
       120s, hosted_error},
      {"Gemini's search tool", hosted(HostedWebKind::gemini_key, engine("gemini", base, "gemini-x", providers::kDialectOpenAi)),
       120s, hosted_error},
      {"the HTML endpoint",
       [](const WebServices& services) { return own_search_outcome(services, OrderedJson{{"query", "q"}}); }, 20s,
       "Web search could not connect: " + fmt::format(fmt::runtime(stopped), 20)},
  };
  for (const auto& c : cases) {
    // The peer is shared by all rows, so its requests are counted from here. The clock's condition
    // turns true once this row's own request has arrived, not on account of an earlier row's.
    const std::size_t before = peer.requests().size();
    qv::test::LimitClock clock([&] { return peer.requests().size() > before; });
    auto services = quiet_services(nullptr);
    // Both fixed endpoints point at the stalling peer; the other roads get its address through
    // their engine.
    services.endpoints.deepseek = services.endpoints.duckduckgo_html = base;
    services.client.test.clock = &clock.time;
    auto r = test_support::run_on(rt, c.search(services));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    // Exactly one more request: running into the limit must not lead to a second try.
    EXPECT_EQ(peer.requests().size(), before + 1) << c.name;
    // One wait of exactly the road's limit is expected, with seconds converted to milliseconds:
    // 120s is compared as 120000ms.
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{c.limit}) << c.name;
  }
}

// The companion browser is not part of this build; a scripted reader session plays its part:
// each evaluation answers the test's value, and each pause between two is recorded.
struct SearchTestBrowser final : BrowserReader {
  // Called with the number of the evaluation, starting at 1, while mu is held; a function that
  // called back into this browser would lock itself out.
  std::function<OrderedJson(int evaluation)> value;
  // Mutable, like the records it guards, because the methods that write them are const.
  mutable std::mutex mu;
  mutable std::vector<std::string> operations;          // guarded by mu
  mutable std::vector<std::chrono::milliseconds> pauses;  // guarded by mu
  mutable std::string opened;                           // guarded by mu
  mutable bool locked = false;                          // guarded by mu
  mutable int evaluations = 0;                          // guarded by mu

  bool available() const override { return true; }
  Task<Result<OrderedJson>> send(std::string session, std::string operation, OrderedJson arguments) const override {
    // Holding the guard across the whole body is sound because the coroutine has no co_await: it
    // can't be suspended with the mutex taken or resume on another thread.
    std::lock_guard lock(mu);
    operations.push_back(session + " " + operation);
    // Navigation is answered with an empty object; every other operation counts as a read of the
    // page and gets the next scripted value.
    if (operation == "navigate") {
      opened = arguments.value("url", "");
      co_return OrderedJson::object();
    }
    co_return value(++evaluations);
  }
  // Notes that the session was taken, without waiting for an earlier holder. The flag is separate
  // from mu, which is released as soon as this returns.
  Task<void> lock() const override {
    std::lock_guard lock(mu);
    locked = true;
    co_return;
  }
  void unlock() const override {
    std::lock_guard lock(mu);
    locked = false;
  }
  // Returns at once after noting the pause, so fifteen half-second pauses cost the test no real
  // time.
  Task<void> sleep(std::chrono::milliseconds pause) const override {
    std::lock_guard lock(mu);
    pauses.push_back(pause);
    co_return;
  }
};

// The browser road reads the results page at most 16 times, half a second apart, stops at
// once at a human check, and hands over to the HTML endpoint when it found nothing.
TEST(WebSearch, TheBrowserRoadReadsSixteenTimesHalfASecondApartAtMost) {
  const std::string page = fixture("duckduckgo_results.html");
  RawHttpServer ddg([&](const RawRequest&) { return RawReply::text(200, page, {{"Content-Type", "text/html"}}); });
  AsyncRuntime rt{2, 1};
  // The rows travel as text holding JSON inside the "value" field, not as a JSON array; one row
  // below puts a number there to show that it is treated as an empty page.
  auto listed = [](std::string rows) { return OrderedJson{{"value", std::move(rows)}}; };
  const std::string found = R"([{"title":"Found","url":"https://found.example/","snippet":"s"}])";
  struct Case {
    std::string name;
    std::function<OrderedJson(int)> value;
    int evaluations;
    std::string log;  // empty: the browser answered
  };
  // An empty list, an http address and a non-text value all mean "not drawn yet" and use up the
  // sixteen reads. The text "null" stands for a human check and ends the road after one. The last
  // row gives "[]" for reads 1 and 2 and a result on read 3, so three reads suffice.
  const std::vector<Case> cases = {
      {"an empty page every time", [&](int) { return listed("[]"); }, 16,
       "web search could not use the browser: the results page drew no results"},
      {"rows that are no clean https address", [&](int) { return listed(R"([{"title":"T","url":"http://a.example/","snippet":""}])"); },
       16, "web search could not use the browser: the results page drew no results"},
      {"a value that is no text", [&](int) { return OrderedJson{{"value", 3}}; }, 16,
       "web search could not use the browser: the results page drew no results"},
      {"a human check", [&](int) { return listed("null"); }, 1,
       "web search could not use the browser: the results page asked for a human check"},
      {"rows on the third read", [&](int n) { return listed(n < 3 ? "[]" : found); }, 3, ""},
  };
  for (const auto& c : cases) {
    qv::test::RecordedLog recorded;
    auto services = quiet_services(&recorded);
    services.endpoints.duckduckgo_html = ddg.url("");
    // The test keeps its own share of the browser so that the records can be examined once the
    // search is over.
    auto browser = std::make_shared<SearchTestBrowser>();
    browser->value = c.value;
    services.browser = browser;
    const std::size_t asked = ddg.requests().size();
    auto r = test_support::run_on(rt, own_search_outcome(services, OrderedJson{{"query", "rust async"}}));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    std::lock_guard lock(browser->mu);
    // The browser opens the public results page, not the HTML endpoint that the services were
    // given.
    EXPECT_EQ(browser->opened, "https://duckduckgo.com/?q=rust+async&ia=web&kp=-1") << c.name;
    EXPECT_EQ(browser->evaluations, c.evaluations) << c.name;
    // One navigation comes on top of the reads: 17 operations for sixteen reads, 2 for the human
    // check.
    EXPECT_EQ(browser->operations.size(), static_cast<std::size_t>(c.evaluations) + 1) << c.name;
    EXPECT_EQ(browser->operations.front(), "reader navigate") << c.name;
    // Pauses fall between reads, with none after the last: 15 for sixteen reads, 2 for three, and
    // none for a single one.
    EXPECT_EQ(browser->pauses, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(c.evaluations - 1), 500ms))
        << c.name;
    EXPECT_FALSE(browser->locked) << c.name << ": the reader session is given back";
    // An empty log text marks the row where the browser succeeds: nothing is logged and the HTML
    // endpoint gets no request. In the other rows the search still succeeds, with one logged line
    // and one request to that endpoint.
    if (c.log.empty()) {
      EXPECT_EQ(*r, R"({"query":"rust async","today":"2026-12-19","results":[{"title":"Found","url":"https://found.example/","snippet":"s"}],"untrusted":true})")
          << c.name;
      EXPECT_TRUE(recorded.lines().empty()) << c.name;
      EXPECT_EQ(ddg.requests().size(), asked) << c.name;
    } else {
      EXPECT_EQ(recorded.lines(), std::vector<std::string>{c.log}) << c.name;
      EXPECT_EQ(ddg.requests().size(), asked + 1) << c.name << ": the HTML endpoint answers instead";
      // This address appears in the saved page but in none of the scripted rows, so it proves
      // which road supplied the results.
      EXPECT_NE(r->find("tokio.rs"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::tools::web
