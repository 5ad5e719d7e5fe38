// The real quonvelli binary: a companion's turn calls `computer_browser` "decide" on a
// loopback page, the program's "browser" decision route asks a scripted decision server
// with the page's steps, links and fields and the goal, and the step it picks runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/platform/program_search.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_messages.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

using qv::test::tool_text;

// The decision server's answer to every question asked: yes to each yes-or-no one, and for
// each choice the option described as `pick`, confidently.
std::string decision_reply(const OrderedJson& asked, const std::string& pick) {
  // The reply reuses each question's key, so the program can match an answer to what it asked.
  OrderedJson answers = OrderedJson::object();
  for (const auto& [key, question] : asked["questions"].items()) {
    if (question.value("type", "") == "noul") {
      answers[key] = {{"type", "noul"}, {"noul", 0.9}};
      continue;
    }
    std::string chosen;
    // The option's text is compared whole with `pick`, and the option's key is what goes back. If
    // no text matches, `chosen` stays empty and each option gets the low share; if two match, the
    // later one wins.
    for (const auto& [option, text] : question["criteria"].items())
      if (text.is_string() && text.get<std::string>() == pick) chosen = option;
    OrderedJson probabilities = OrderedJson::object();
    // The probabilities add up to 1: with five options the chosen one gets 0.9 and the other four
    // 0.1 / 4 = 0.025 each. With a single option the max turns a divisor of 0 into 1.
    const double rest = 0.1 / static_cast<double>(std::max<std::size_t>(question["criteria"].size() - 1, 1));
    for (const auto& [option, text] : question["criteria"].items()) probabilities[option] = option == chosen ? 0.9 : rest;
    answers[key] = {{"type", "choice"}, {"choice", chosen}, {"probabilities", probabilities}, {"confidence", 0.9}};
  }
  OrderedJson reply = OrderedJson::object();
  reply["model"] = "morph/reflex";
  reply["answers"] = std::move(answers);
  return reply.dump();
}

TEST(BrowserDecideEndToEnd, TheBrowserDecisionRoutePicksTheStepThatRuns) {
  if (!platform::find_trusted_program("chromium")) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  // Any target but /prices gets the shop page, so the browser's own extra requests are answered
  // too. The label is tied to the input by its id, which gives the field the text "Search" that
  // the decision is matched on.
  test::RawHttpServer shop([](const test::RawRequest& r) {
    if (r.target == "/prices")
      return test::RawReply::text(200, "<title>Prices</title><p>Tea 3</p>", {{"Content-Type", "text/html"}});
    return test::RawReply::text(200,
                                "<title>Shop</title><p>Welcome to the shop</p><a href=\"/about\">About us</a> "
                                "<a href=\"/prices\">Price list</a><label for=\"q\">Search</label><input id=\"q\">",
                                {{"Content-Type", "text/html"}});
  });

  // The turn names the search field first, then takes the next step and answers.
  FakeProvider model;
  // Guards both `turn_bodies` and `asked`: the two handlers append under it, and the test copies
  // both lists under it.
  std::mutex mu;
  std::vector<Json> turn_bodies;
  model.set_handler([&](const test::RecordedRequest& request) {
    // Side requests and those without tools get a plain "-" and are not recorded, so the first
    // recorded body is the first one of the real turn.
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request) || !has(request.body, "\"tools\"")) return FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    turn_bodies.push_back(body);
    // The checks go from the latest state back to the earliest, because a later request still
    // carries the question and the earlier tool results. Were the question tested first, it would
    // match each time and the model would ask for the field again instead of moving on.
    if (!tool_text(body, "call_next").empty()) return FakeProvider::chat_completion("Tea costs 3.");
    if (!tool_text(body, "call_field").empty())
      return FakeProvider::chat_tool_calls(
          {{"call_next", "computer_browser", R"({"operation":"decide","goal":"Find the tea price","execute":true})"}});
    if (has(request.body, "What does tea cost"))
      return FakeProvider::chat_tool_calls(
          {{"call_field", "computer_browser", R"({"operation":"decide","goal":"Search for tea","scope":"field"})"}});
    return FakeProvider::chat_completion("Hello.");
  });
  FakeProvider decider;
  std::vector<OrderedJson> asked;
  decider.set_handler([&](const test::RecordedRequest& request) {
    const OrderedJson body = OrderedJson::parse(request.body, nullptr, false);
    // A body that does not parse is a discarded value and not an object, so it gets the 400 as
    // well and is not counted among the questions asked.
    if (!body.is_object() || !body.contains("questions") || !body.contains("state"))
      return FakeProvider::json(400, R"({"error":"not a decision request"})");
    std::lock_guard lock(mu);
    asked.push_back(body);
    // The scope tells the two decide calls apart. Both picks must equal the texts on the shop page
    // letter for letter, or decision_reply finds no option.
    const bool field = body["state"].value("scope", "") == "field";
    return FakeProvider::json(200, decision_reply(body, field ? "Search" : "Price list"));
  });

  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    // The settings are written before the program starts, while the two variables point this test
    // process at the home's folders. Loading first keeps the other settings at their current
    // values.
    settings::Settings s = settings::load_settings();
    s.decision_models.enabled = true;
    s.decision_models.active = {{"openrouter", "morph/reflex"}};
    // The route names its model as provider and model joined by "::", the same pair that is listed
    // as active above.
    s.decision_models.routes = {{"browser", "openrouter::morph/reflex"}};
    s.approval_policy = settings::ApprovalPolicy::always;  // the step that acts asks nobody
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  // Disk work on the program's I/O threads ends it.
  auto started = test::start_with_gateway_key(
      home, "sk-loopback", true, {"QUONVELLI_DECISION_HOST=" + decider.base_url(), "QV_IO_THREAD_CHECK=abort"});
  ASSERT_TRUE(started.island && started.workspace);
  // The key belongs to the provider that the browser route names, and it is stored before the chat
  // so that it is there when the first decide runs.
  Json key = started.settings->call("secret_set", {{"key", "provider-openrouter"}, {"value", "sk-or"}});
  ASSERT_TRUE(key.contains("ok")) << key.dump();

  // The person opens the shop in the companion's browser (which allows its loopback address).
  auto opened = started.workspace->call(
      "bot_browser_action", {{"companionId", "quon"}, {"action", "navigate"}, {"input", {{"url", shop.url("/")}}}}, 60s);
  // The page has to be open before the chat starts: neither decide call carries an address, so
  // both work on the page the companion's browser is showing.
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();

  // This one call spans three model replies, two decisions and a page load, so it gets more time
  // than a single browser action.
  Json answer = started.island->call("chat_send", test::quon_chat_send_args("What does tea cost?"), 120s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  std::vector<Json> turn_bodies_seen;
  std::vector<OrderedJson> asked_seen;
  {
    // Copying under the lock lets the checks below read the lists freely, even if a late request
    // still reaches a handler.
    std::lock_guard lock(mu);
    turn_bodies_seen = turn_bodies;
    asked_seen = asked;
  }
  // The turn was told of the browser decision model.
  ASSERT_FALSE(turn_bodies_seen.empty());
  EXPECT_TRUE(has(turn_bodies_seen.front().dump(), "A browser decision model is active for this turn"));
  // Each decide asked the decision server once, with the goal, the page and its candidates.
  ASSERT_EQ(asked_seen.size(), 2u) << "field: " << tool_text(turn_bodies_seen.back(), "call_field")
                                   << "\nnext: " << tool_text(turn_bodies_seen.back(), "call_next");
  // The questions are in the order of the calls: the field call comes first and the next-step call
  // second.
  const OrderedJson& fields = asked_seen[0]["state"];
  EXPECT_EQ(fields["goal"], "Search for tea");
  EXPECT_EQ(fields["scope"], "field");
  // The dumps are compared as text, so the order of the members counts too: the address, then the
  // title.
  EXPECT_EQ(fields["page"].dump(), OrderedJson({{"url", shop.url("/")}, {"title", "Shop"}}).dump());
  std::vector<std::string> field_texts;
  for (const auto& [id, text] : fields["candidates"].items()) field_texts.push_back(text.get<std::string>());
  // The whole list is compared, so this also shows that the page's two links are not offered as
  // fields.
  EXPECT_EQ(field_texts, std::vector<std::string>{"Search"});

  const OrderedJson& steps = asked_seen[1]["state"];
  EXPECT_EQ(steps["goal"], "Find the tea price");
  // The second call gave no scope, so "next" here is what the program filled in.
  EXPECT_EQ(steps["scope"], "next");
  EXPECT_TRUE(has(steps["pageText"].get<std::string>(), "Welcome to the shop")) << steps.dump();
  std::vector<std::string> step_texts;
  for (const auto& [id, text] : steps["candidates"].items()) step_texts.push_back(id + "=" + text.get<std::string>());
  // Three fixed steps and the shop's two links make five. The check also keeps the range of the
  // first three below within the list.
  ASSERT_GE(step_texts.size(), 5u) << steps.dump();
  EXPECT_EQ(std::vector<std::string>(step_texts.begin(), step_texts.begin() + 3),
            (std::vector<std::string>{"a_read=Read the whole page text", "a_back=Go back one page",
                                      "a_done=The goal is already reached on this page"}));
  // The "=" in front makes the whole text count, not just its end: "b=Old Price list" would not
  // match "Price list". The ids of the links are left open.
  auto listed = [&](const std::string& text) {
    return std::any_of(step_texts.begin(), step_texts.end(), [&](const auto& t) { return t.ends_with("=" + text); });
  };
  EXPECT_TRUE(listed("About us") && listed("Price list"));
  EXPECT_FALSE(listed("Search")) << "fields are not steps";

  // The field is only named; the chosen link was opened and its page given to the model.
  const Json& last = turn_bodies_seen.back();
  const std::string named = tool_text(last, "call_field");
  EXPECT_TRUE(has(named, R"("text":"Search")")) << named;
  // The field call did not set `execute`, so its answer names the choice and has no result of a
  // step.
  EXPECT_FALSE(has(named, R"("result")")) << named;
  const std::string taken = tool_text(last, "call_next");
  EXPECT_TRUE(has(taken, R"("text":"Price list")")) << taken;
  // This title belongs to the page behind the link, so the result was read after the step had run.
  EXPECT_TRUE(has(taken, R"("title":"Prices")")) << taken;
  const auto seen = shop.requests();
  // The shop's own record confirms the visit. Other requests may stand before or after this one,
  // so its position is not checked.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/prices"; }));
  auto view = started.workspace->call("bot_browser_view", {{"companionId", "quon"}}, 60s);
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  // The browser is still on the page the step opened once the turn is over.
  EXPECT_EQ(view["ok"]["url"], shop.url("/prices"));
  (void)started.settings->call("secret_clear", {{"key", "provider-openrouter"}});
  (void)started.settings->call("secret_clear", {{"key", "provider-custom"}});
  // An exit code of 0 also means that the I/O thread check did not abort the program along the
  // way.
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
