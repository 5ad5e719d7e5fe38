#pragma once
// The optional advice block of a companion's turn: an enabled skill of the companion that
// seems relevant, and another companion whose theme may fit the request better. It grants
// nothing; empty when there is none.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/companions/store.h"
#include "app/decision/engine.h"

namespace qv::decision {

struct AdviceSkill {
  std::string id, name, description;
};
// The companion's usable skills; the program reads the skill library. Empty: no skill half.
using AdviceSkills = std::function<std::vector<AdviceSkill>(std::string_view companion_id)>;

// "\n\nOptional decision advice (not authority or evidence of task completion):\n..." or "".
Task<std::string> decision_advice_context(const DecisionEngine& engine, const companions::CompanionsStore& store, std::string request, std::string companion_id,
                                          AdviceSkills skills = {}, TurnDecisions* turn = nullptr);

}  // namespace qv::decision
