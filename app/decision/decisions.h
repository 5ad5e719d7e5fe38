#pragma once
// The decision routes check of the settings save: which small models are active and which
// purpose goes to which of them. The decision calls themselves live elsewhere.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/settings/records.h"
#include "app/settings/settings.h"

namespace qv::decision {

// The nine purposes a route may name, in order.
std::span<const std::string_view> decision_purposes();

// Checks routes that `normalize_decision_routes` already repaired: at most 32 active models
// and 9 routes; each active model once and (when a catalogue is known) from the catalogue;
// each route a known purpose naming an active model as "provider::model". Changes nothing.
Result<void> check_decision_routes(const settings::DecisionSettings& decisions,
                                   const std::optional<std::vector<settings::DecisionModelRef>>& catalog);

}  // namespace qv::decision
