#pragma once
// The questions the rest of the program asks the decision model: the two question forms,
// whether a message belongs to running work, how much work a channel message takes, how
// urgent it is, whether a long turn should review its progress, and whether a spoken turn
// is finished. Each gives nothing when no answer comes; none ever fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/result.h"

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/decision/engine.h"

namespace qv::decision {

// {"type":"noul","instructions","criteria":{"true": yes,"false"}}.
OrderedJson decision_yes_no_prompt(std::string_view question, std::string_view yes);
// {"type":"choice","instructions","criteria"}, the criteria as given.
OrderedJson decision_choice_prompt(std::string_view question, OrderedJson criteria);

// Whether the current decision settings route `purpose` anywhere.
bool decision_route_available(const DecisionEngine& engine, std::string_view purpose);

// A message that arrives while its companion works on `running`.
enum class BusyRoute { independent, same_task, no_answer };
Task<BusyRoute> route_message_while_busy(const DecisionEngine& engine, std::string running, std::string message,
                                         TurnDecisions* turn = nullptr);

// The work a channel message takes: "direct", "quick_work", "long_work" or "desktop".
// `state` holds `earlierConversation` and `newMessage`.
Task<std::optional<std::string>> decide_reply_mode(const DecisionEngine& engine, OrderedJson state,
                                                   TurnDecisions* turn = nullptr);
// The stored byte of a mode (0 to 3), 255 for anything else.
std::uint8_t reply_mode_byte(std::string_view mode);

// "routine", "important" or "urgent" for an inbound message, with the answer's confidence.
struct UrgencyLabel {
  std::string label;
  double confidence = 0;
};
Task<std::optional<UrgencyLabel>> classify_message_urgency(const DecisionEngine& engine, std::string text);

// "continue", "review" or "ask" for a long turn, on {"round", "recentToolNames"}.
Task<std::optional<std::string>> continuation_advice(const DecisionEngine& engine, OrderedJson state,
                                                     TurnDecisions* turn = nullptr);

// The browser tool's choice of the next step on a page towards `goal`: one of `candidates`
// ((id, text) pairs) within the scope "next", "link" or "field", checked against the
// choices the tool can act on. A failure carries the sentence the tool answers with.
inline constexpr std::string_view kBrowserNoChoice =
    "The browser decision model did not return a confident choice. Use snapshot and choose yourself.";
inline constexpr std::string_view kBrowserNotOnPage = "The browser decision model named a choice that is not on this page.";
struct BrowserStepInput {
  std::string goal;
  std::string scope;
  OrderedJson page;
  std::string page_text;
  std::vector<std::pair<std::string, std::string>> candidates;
  std::vector<std::string> page_choices;
};
struct BrowserStep {
  std::string id;
  std::optional<double> confidence;
};
Task<Result<BrowserStep>> decide_browser_step(const DecisionEngine& engine, BrowserStepInput input,
                                              TurnDecisions* turn = nullptr);

// The classification of a spoken utterance: {"disposition","relation","intent","confidence"}
// or null. Bounds are checked before anything is sent.
Task<OrderedJson> classify_spoken_turn(const DecisionEngine& engine, std::string text, std::string previous);

}  // namespace qv::decision
