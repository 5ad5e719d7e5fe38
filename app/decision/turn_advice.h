#pragma once
// The decision model's part in a companion's turn, as a turn observer: the optional advice
// block of a turn the person started, and every third round (the third and the sixth) the
// advice on whether a long turn still advances the person's objective.
//
// Thread safety: holds only pointers to the long-lived engine and store; hooks of several
// turns may run at once.

#include <memory>

#include "app/decision/advice.h"
#include "app/extension/turn_observer.h"

namespace qv::decision {

inline constexpr std::string_view kAskAdvice =
    "Decision advice: check whether essential user context is missing. Ask only if actual task evidence confirms a "
    "blocker; otherwise continue. This advice does not stop or complete the goal.";
inline constexpr std::string_view kReviewAdvice =
    "Decision advice: review whether the recent actions advanced the user's objective. Verify actual results; do not "
    "repeat completed operations or claim completion from this advice.";

// `store` null: no advice block (the round advice still runs). The engine and the store
// outlive the observer.
std::unique_ptr<extension::TurnObserver> turn_advice_observer(const DecisionEngine& engine,
                                                              const companions::CompanionsStore* store,
                                                              AdviceSkills skills);

}  // namespace qv::decision
