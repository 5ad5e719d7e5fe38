// The system texts the real quonvelli binary sends: a desktop turn's system text carries the
// sections and decision sentences of each fixed text, and the quick line carries the
// humanizer's short form.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The handler and system_of look for these markers in raw request bodies, which are JSON text.
// They therefore hold no quote or line break, which would be escaped in the body and never match.
constexpr std::string_view kQuickMarker = "You are the quick first reply of this companion.";
constexpr std::string_view kTurnMarker = "You are a Quonvelli companion, a personal subagent";

// Both windows submit through this shape, so the second message reaches the same companion as the
// first and can join its running turn.
Json submit_args(std::string query) {
  return {{"query", std::move(query)}, {"context", nullptr}, {"companionId", "quon"}};
}

// The system message of the first recorded request whose body holds `marker`.
std::string system_of(const test::FakeProvider& peer, std::string_view marker) {
  // The marker is sought in the raw text first, so bodies without it are never parsed. It may also
  // sit in a later message of a body, so a request whose first message is no system text is passed
  // over and the search goes on.
  for (const auto& r : peer.requests()) {
    if (r.body.find(marker) == std::string::npos) continue;
    const Json body = Json::parse(r.body);
    const Json& first = body["messages"][0];
    if (first.value("role", "") == "system" && first["content"].is_string()) return first["content"];
  }
  // Empty means no such request yet, which the test polls for while it waits.
  return {};
}

// Each piece found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string_view>& pieces, std::string_view what) {
  // A missing piece leaves `at` where it was, so one failure does not drag the later pieces down.
  // With text "abcd" and pieces "ab", "x", "cd", `at` moves to 2, "x" fails, and "cd" is still
  // found at 2.
  std::size_t at = 0;
  for (auto piece : pieces) {
    const auto found = text.find(piece, at);
    EXPECT_NE(found, std::string::npos) << what << ": " << piece;
    if (found != std::string::npos) at = found + piece.size();
  }
}

// The provider holds back the answer to the first message, which keeps that turn running while a
// second message arrives from the workspace. That one is steered into the turn and brings about
// the quick line, so both system texts are recorded in one run.
TEST(SystemTextEndToEnd, TheTurnAndItsQuickLineCarryTheFixedTexts) {
  test::FakeProvider peer;
  // The handler and the held answer each own a share of the flag, so it lives as long as either
  // may read it. It is atomic because the test sets it while the answer is being held.
  auto released = std::make_shared<std::atomic<bool>>(false);
  peer.set_handler([released](const test::RecordedRequest& request) {
    // Tested before the trip text, so a quick line request is answered at once even if its body
    // also quotes the trip message.
    if (request.body.find(kQuickMarker) != std::string::npos)
      return test::FakeProvider::chat_completion("Looking at the trip now.");
    if (request.body.find("plan the trip") == std::string::npos) return test::FakeProvider::chat_completion("-");
    auto held = test::FakeProvider::chat_completion("Here is the plan.");
    // The flag starts false, so this returns true and the answer waits until the test stores true.
    held.hold_while = [released] { return !released->load(); };
    return held;
  });
  test::ProgramHome home;
  // The provider's address has to be in the home before the program starts from it.
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);

  // Only sends and keeps the number for later. Waiting for the answer here would block, since it
  // is released further down.
  const long long send = keyed.island->send("chat_send", submit_args("plan the trip"));
  // Once the request is recorded the turn is certainly in flight, so the next submit meets a
  // running turn and not an idle companion.
  ASSERT_TRUE(test::eventually([&] { return !system_of(peer, kTurnMarker).empty(); }, 15s))
      << "the turn never asked the model";
  const Json steered = keyed.workspace->call("chat_submit", submit_args("also check the weather"));
  ASSERT_EQ(steered.value("ok", Json()).value("outcome", ""), "steered") << steered.dump();
  // Waited for before the release, so the turn cannot finish before the quick line has asked.
  ASSERT_TRUE(test::eventually([&] { return !system_of(peer, kQuickMarker).empty(); }, 20s))
      << "the quick line never asked the model";
  released->store(true);
  const Json answer = keyed.island->answer(send, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  const std::string turn = system_of(peer, kTurnMarker);
  // The pieces stand in the order of the text, so moving a section fails as surely as dropping
  // one. Headings carry their leading blank line, so a mention of the same words inside a
  // paragraph does not count. The Humanizer part has \r\n line ends and the text around it \n, and
  // both must match byte for byte.
  expect_in_order(turn,
                  {// the persona and its five sections
                   "You are a Quonvelli companion, a personal subagent represented by a code-drawn character in the "
                   "desktop island. Follow the selected companion's name, instructions, notes, provider, model and "
                   "permissions supplied for this turn. Reply in the user's language. Be direct, useful and grounded "
                   "in what you actually observed.",
                   "\n\nIdentity and context\n", "\n\nExecution and authorization\n",
                   "A manually shared Vault item applies to one private response only; do not forward its fields to "
                   "a tool, another companion or an external service.",
                   "\n\nIntegrations Hub connections\n", "\n\nApp-managed routes\n", "[[GOAL_CONTINUE]]",
                   "[[GOAL_COMPLETE]]", "[[GOAL_PAUSE]]", "`@meetings`", "\"What should I say?\"", "`propose_page`",
                   "\n\nSelected skills\n", "`@skill:<name>`", "Private-context turns do not supply skills.",
                   // the conversation rules and their precedence
                   "\n\nHow you talk\n\nWhat wins\n",
                   "the user's current message, then their saved preferences and notes, then this companion's "
                   "instructions, then the defaults",
                   "covers how you sound and nothing else", "\n\nReading the room\n", "\n\nResponse style\n",
                   // the two short forms
                   "\n\n# Behaviorism: learn the user from what they do\n", "Signals, strongest first",
                   "\n\n# Humanizer: remove AI writing patterns\r\n", "\r\nCut on sight:\r\n",
                   "\r\nRhythm and shape:\r\n", "\r\nInflation:\r\n", "\r\nFormatting:\r\n", "\r\nThe reader:\r\n",
                   "\r\nEm português:\r\n", "\r\nBefore and after:\r\n",
                   // the embedded-mode line and the UI contract of a desktop turn
                   "\n\nApply Humanizer in embedded mode to every user-facing response.",
                   "\n\nInteractive Quon UI inside Quonvelli. Use ordinary prose for the answer. Add an openui-lang "
                   "fenced block only when a card, comparison, table, chart, form or follow-up action makes the "
                   "answer easier to use.",
                   "\n\nSyntax\n1. ", "\n13. Never write HTML, JavaScript or CSS", "\n\nCustom components\n",
                   "\n\nComponents\n- Layout:", "\n- Read:", "\n- Media:", "\n- Data:", "\n- Charts:", "\n- Act:",
                   "\n\nFunctions\n", "\n\nActions\n", "\n\nForms\n", "\n\nCards, charts and dashboards\n",
                   "\n\nImages and video\n", "\n\nRead-only query sources\n", "\n\nExamples\n",
                   "At most 4 fenced UI blocks per reply; 100 components, 8 table columns, 100 rows, 40 chart points "
                   "and 12 form fields per block.",
                   "\n\nCallable local tools available for this turn: "},
                  "turn");
  // The ordered search cannot show that something is absent, so the sentence for text-only
  // surfaces is looked for in the whole text.
  EXPECT_EQ(turn.find("This surface supports only readable text."), std::string::npos);

  // The quick line writes with the same short form the humanizer pass uses.
  const std::string quick = system_of(peer, kQuickMarker);
  // The first piece spans the join between the quick line's own instructions and the Humanizer
  // text, so anything slipped in between fails. "The companion:" must come after the rules.
  expect_in_order(quick,
                  {"If a line would add nothing, reply with a single hyphen.\n\n"
                   "# Humanizer: remove AI writing patterns\r\n"
                   "The short form of the Humanizer rules, for writing replies as you go.\r\n",
                   "\r\nCut on sight:\r\n", "\r\nThe reader:\r\n", "\r\nWhat stays:\r\n", "\n\nThe companion:"},
                  "quick line");
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
