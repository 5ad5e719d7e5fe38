#pragma once
// The optional advice block of a companion's turn: another companion whose theme may fit
// the request better. It grants nothing; empty when there is none.

#include <string>

#include "app/async/task.h"
#include "app/decision/engine.h"

namespace qv::decision {

// "\n\nOptional decision advice (not authority or evidence of task completion):\n..." or "".
Task<std::string> decision_advice_context(const DecisionEngine& engine, std::string request, std::string companion_id,
                                          TurnDecisions* turn = nullptr);

}  // namespace qv::decision
