// The computer_browser route as the program wires it, against a real headless Chromium: a
// refused local address asks the person once with the approval card, and their answer decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/bots/browser_bots.h"
#include "app/bots/browser_decide.h"
#include "app/computers/browser_tool.h"
#include "app/platform/program_search.h"
#include "app/tools/tool_list.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Walks one browser through refusal, consent, reuse and malformed input in that order. The later
// steps rely on the page that the allowed visit left open.
TEST(BotBrowserTool, ALocalAddressOpensOnlyWhenThePersonAllowsIt) {
  auto chromium = platform::find_trusted_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  test::TempDir dir;
  bots::BrowserConfig config;
  config.program = *chromium;
  config.profiles = dir.path() / "browsers";
  bots::BrowserBots browsers(config);
  // Each request gets the same page. Its title and paragraph are what the navigate and view
  // answers are compared with further down, and the recorded requests show whether the browser
  // reached the server at all.
  test::RawHttpServer server([](const test::RawRequest&) {
    return test::RawReply::text(200, "<title>Router</title><p>Status: online</p>", {{"Content-Type", "text/html"}});
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  tools::ToolsState state;
  computers::add_bot_browser_tool(state, browsers, [](std::string_view) { return false; });
  std::mutex mu;
  std::vector<tools::ApprovalAsk> asked;
  // A string refuses, and its text comes back to the bot as the tool's error.
  std::optional<std::string> answer;  // the person's: none allows
  // The handler runs while a call is in progress and reads the answer by reference, so setting it
  // between two calls changes the next decision. The lock is never held across a suspension,
  // because the body awaits nothing.
  state.approvals.install([&](const tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
    std::lock_guard lock(mu);
    asked.push_back(ask);
    co_return answer;
  });
  auto list = std::make_shared<tools::ToolList>();
  list->bot_computer_id = "bot";
  tools::TurnToolContext context;
  context.companion_id = "bot";
  context.tools = list;
  // Declared after the state, the context and the captured variables, so it is destroyed before
  // them.
  AsyncRuntime runtime(2, 1);
  // Blocks the test thread until the tool has answered. That keeps the local input alive for the
  // whole coroutine, and lets the checks after each call read what the approval handler recorded.
  auto call = [&](OrderedJson arguments) {
    tools::ToolCallInput input{"computer_browser", std::move(arguments), "run", "conversation", "call", false, &context};
    const tools::ToolExecutor* route = state.executors.find("computer_browser");
    return asio::co_spawn(runtime.io(), (*route)(input), asio::use_future).get();
  };
  const OrderedJson open = {{"operation", "navigate"}, {"url", server.url("/")}};

  answer = "The person said no.";
  auto denied = call(open);
  EXPECT_EQ(denied.text, R"({"error":"The person said no."})");
  // The refusal has to come before any loading: not one request may have reached the server.
  EXPECT_TRUE(server.requests().empty());
  // The lines below index the first ask and dereference its request, so the test stops here if
  // either is absent.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].request);
  EXPECT_EQ(asked[0].request->tool, "browser_private");
  EXPECT_EQ(asked[0].request->title, "Open a local address in the bot's browser");
  EXPECT_EQ(asked[0].request->detail,
            "The bot wants its browser to open " + origin +
                ", an address on this computer or your local network. Allowing it lets the bot load and run scripts "
                "on that site until its browser closes.");
  // The ask carries the origin, with scheme, host and port, rather than the full address that was
  // passed to navigate.
  EXPECT_EQ(asked[0].detail.dump(), R"({"operation":"navigate","origin":")" + origin + R"("})");

  answer.reset();
  auto allowed = call(open);
  auto page = parse_ordered_json(allowed.text);
  ASSERT_TRUE(page.ok()) << allowed.text;
  EXPECT_EQ((*page)["title"], "Router");
  // One ask from the refused visit and one from this visit: a refusal is not remembered, so the
  // same address asks again.
  EXPECT_EQ(asked.size(), 2u);

  // Allowed until the browser closes: the next visit asks nothing, and a view has a picture.
  auto view = call(OrderedJson{{"operation", "view"}});
  EXPECT_TRUE(view.picture.has_value());
  EXPECT_EQ(parse_ordered_json(view.text).value_or(OrderedJson())["text"], "Status: online");
  // A second navigate to the same origin leaves the count at two, since the consent given above
  // still holds.
  call(open);
  EXPECT_EQ(asked.size(), 2u);

  // The unknown name is repeated in the error, with its quotes escaped because the answer is JSON.
  auto none = call(OrderedJson{{"operation", "dance"}});
  EXPECT_EQ(none.text, R"({"error":"The browser has no operation \"dance\"."})");
  // A model's operation of another type reads as none, and the browser stays for the next step.
  auto typed = call(OrderedJson{{"operation", 5}});
  EXPECT_EQ(typed.text, R"({"error":"The browser has no operation \"\"."})");
  // A tabId that is a number does not fail the call; the view still reads the page that is open.
  auto again = call(OrderedJson{{"operation", "view"}, {"tabId", 5}});
  EXPECT_EQ(parse_ordered_json(again.text).value_or(OrderedJson())["text"], "Status: online") << again.text;
  browsers.close_all();
  EXPECT_EQ(browsers.running_count(), 0u);
}

// "decide": the page's steps, links and fields go to the decision model, whose pick the
// browser takes when asked to; a pick that is not on the page, or no model, takes nothing.
// A removed companion's browser profile and connection file go with it; another's stay.
TEST(BotBrowserTool, RemovingACompanionRemovesItsProfileAndConnection) {
  // The connection file's path is asked for with the companion's name alone, so the profiles
  // folder set in the config does not decide where it lies.
  test::TempAppDirs app_dirs;
  test::TempDir dir;
  // No program is set, as nothing here starts a browser; the test works on files only and runs
  // without Chromium.
  bots::BrowserConfig config;
  config.profiles = dir.path() / "browsers";
  bots::BrowserBots browsers(config);
  // The parent folders must exist first. Otherwise the stream would fail silently, and the checks
  // for removal would pass on files that were never there.
  auto make = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
  };
  // The file lies two levels down, so removing the profile has to take a folder that is not empty.
  make(bots::browser_profile_folder(browsers, "quon") / "Default" / "Preferences");
  make(bots::browser_connection_file("quon"));
  make(bots::browser_profile_folder(browsers, "ana") / "Default" / "Preferences");
  make(bots::browser_connection_file("ana"));

  bots::remove_companion_browser(browsers, "quon");
  EXPECT_FALSE(std::filesystem::exists(bots::browser_profile_folder(browsers, "quon")));
  EXPECT_FALSE(std::filesystem::exists(bots::browser_connection_file("quon")));
  // Looks for the inner file rather than the folder, so a profile that was emptied but left
  // standing would fail too.
  EXPECT_TRUE(std::filesystem::exists(bots::browser_profile_folder(browsers, "ana") / "Default" / "Preferences"));
  EXPECT_TRUE(std::filesystem::exists(bots::browser_connection_file("ana")));
}

// The model is replaced by a function that picks a candidate by its text, so each case fixes the
// pick and checks both the tool's answer and the page the browser ends on.
TEST(BotBrowserTool, DecideTakesTheStepTheDecisionModelPicks) {
  auto chromium = platform::find_trusted_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  test::TempDir dir;
  bots::BrowserConfig config;
  config.program = *chromium;
  config.profiles = dir.path() / "browsers";
  bots::BrowserBots browsers(config);
  // Only /prices has its own page; each other target, /about included, gets the shop page with two
  // links and one labelled field.
  test::RawHttpServer server([](const test::RawRequest& r) {
    if (r.target == "/prices") return test::RawReply::text(200, "<title>Prices</title><p>Tea 3</p>", {{"Content-Type", "text/html"}});
    return test::RawReply::text(200,
                                "<title>Shop</title><a href=\"/about\">About us</a> <a href=\"/prices\">Price list</a>"
                                "<label for=\"q\">Search</label><input id=\"q\">",
                                {{"Content-Type", "text/html"}});
  });

  std::mutex mu;
  std::vector<bots::BrowserChoiceInput> asked;
  std::string pick_text;  // the candidate text the model picks; "?" names no candidate
  bool with_model = true;
  tools::ToolsState state;
  // The last argument is called to obtain the model, and an empty function means there is none. It
  // reads with_model at that moment, so the last case can withdraw the model long after the tool
  // was registered.
  computers::add_bot_browser_tool(
      state, browsers, [](std::string_view) { return false; },
      [&]() -> bots::DecideBrowserStep {
        if (!with_model) return {};
        return [&](bots::BrowserChoiceInput in) -> Task<Result<std::string>> {
          std::lock_guard lock(mu);
          asked.push_back(in);
          // The ids are made by the browser side, so the pick is matched on the text and answered
          // with the id that came with it.
          for (const auto& [id, text] : in.candidates)
            if (text == pick_text) co_return id;
          // Reached for "?" and also for a text that was not offered, so a case whose candidate is
          // missing fails with the error for a choice not on the page.
          co_return std::string("e_999");
        };
      });
  // Each ask is allowed, so the local server opens without a refusal.
  state.approvals.install([](const tools::ApprovalAsk&) -> Task<std::optional<std::string>> { co_return std::nullopt; });
  auto list = std::make_shared<tools::ToolList>();
  list->bot_computer_id = "bot";
  tools::TurnToolContext context;
  context.companion_id = "bot";
  context.tools = list;
  AsyncRuntime runtime(2, 1);
  auto call = [&](OrderedJson arguments) {
    tools::ToolCallInput input{"computer_browser", std::move(arguments), "run", "conversation", "call", false, &context};
    const tools::ToolExecutor* route = state.executors.find("computer_browser");
    return asio::co_spawn(runtime.io(), (*route)(input), asio::use_future).get();
  };

  // In the first case "Price list" is picked and execute is true, so the browser follows the link:
  // the answer has the title Prices and the address ends in /prices. The second case makes the
  // same pick with execute false, so the link is only named and the address stays at /. A field
  // stays untouched even with execute true; the answer gives just its selector.
  struct Case {
    const char* what;
    std::string scope;
    bool execute;
    std::string pick;
    bool model;
    std::string expect;  // a part of the tool's answer
    std::string url_after;
  } cases[] = {
      {"a link, taken", "next", true, "Price list", true, R"("title":"Prices")", "/prices"},
      {"a link, only named", "link", false, "Price list", true, R"("text":"Price list")", "/"},
      {"a field is named, never filled", "field", true, "Search", true, R"("selector":"[data-qv-choice=)", "/"},
      {"done", "next", true, "The goal is already reached on this page", true, R"("done":true)", "/"},
      {"a pick that is not on the page", "next", true, "?", true,
       "The browser decision model named a choice that is not on this page.", "/"},
      {"no decision model", "next", true, "", false, "The browser decision model is not available in this build.", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the shop page again, because the first one leaves the browser on
    // /prices.
    auto opened = call({{"operation", "navigate"}, {"url", server.url("/")}});
    ASSERT_EQ(opened.text.find("error"), std::string::npos) << opened.text;
    // Both settings must be in place before the decide call, which reads them by reference while
    // it runs.
    pick_text = c.pick;
    with_model = c.model;
    auto decided = call({{"operation", "decide"}, {"goal", "Find the tea price"}, {"scope", c.scope}, {"execute", c.execute}});
    EXPECT_NE(decided.text.find(c.expect), std::string::npos) << decided.text;
    auto read = call({{"operation", "read"}});
    // The closing quote pins the end of the address. Without it, an expected / would also match an
    // address that ends in /prices.
    EXPECT_NE(read.text.find(server.url(c.url_after) + "\""), std::string::npos) << read.text;
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(asked.empty());
  // The first entry belongs to the first case, with scope "next", so the checks below describe the
  // candidates offered for a next step.
  const auto& first = asked.front();
  EXPECT_EQ(first.goal, "Find the tea price");
  // The page has only two links and its field is not offered, so at least three of the candidates
  // are steps of another kind. The assert also guards the access to the first one.
  ASSERT_GE(first.candidates.size(), 5u);
  EXPECT_EQ(first.candidates[0].first, "a_read");
  std::vector<std::string> texts;
  for (const auto& [id, text] : first.candidates) texts.push_back(text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "About us"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Search"), texts.end()) << "fields are not steps";
  browsers.close_all();
}

}  // namespace
}  // namespace qv
