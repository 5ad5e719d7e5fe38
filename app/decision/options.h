#pragma once
// Option questions: which of a list of candidates (companions, enabled skills, connector
// operations) fits a request. The local shortlist settles clear cases or narrows the list;
// the rest go to the decision model in one call, with a yes/no "fits" guard beside each
// choice. Every problem gives no suggestion.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/decision/engine.h"

namespace qv::decision {

struct OptionQuestion {
  std::string purpose;
  std::vector<std::pair<std::string, std::string>> candidates;  // (id, description) still to ask about
  std::optional<std::optional<std::string>> decided;             // set: settled without the model
  OrderedJson questions = OrderedJson::object();
};

// Checks and shortlists `candidates` ({"id","description"} objects) and prepares the
// questions; may settle the answer at once.
Task<OptionQuestion> option_question(const DecisionEngine& engine, std::string purpose, std::string request,
                                     std::vector<Json> candidates, TurnDecisions* turn = nullptr);

// One decision call for every question that still has candidates; one answer per question.
Task<std::vector<std::optional<std::string>>> build_decision_options(const DecisionEngine& engine, std::string request,
                                                                     std::vector<OptionQuestion> questions,
                                                                     TurnDecisions* turn = nullptr);

// `option_question` and `build_decision_options` for a single question.
Task<std::optional<std::string>> pick_connector_operation(const DecisionEngine& engine, std::string purpose,
                                                          std::string request, std::vector<Json> candidates,
                                                          TurnDecisions* turn = nullptr);

// The option of `options` ({"id","description"}) that best fits `request` for the option
// kind ("companions", "skills" or "tools"); none without a clear answer.
Task<std::optional<std::string>> pick_best_option(const DecisionEngine& engine, std::string kind,
                                                  std::vector<Json> options, std::string request);

}  // namespace qv::decision
