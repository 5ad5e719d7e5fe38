#pragma once
// The decision routes check of the settings save: which small models are active and which
// purpose goes to which of them, against the decision model catalogue (catalog.h).

#include <span>
#include <string_view>

#include "app/core/result.h"
#include "app/settings/records.h"
#include "app/settings/settings.h"

namespace qv::decision {

// The nine purposes a route may name, in order.
std::span<const std::string_view> decision_purposes();

// Checks routes that `normalize_decision_routes` already repaired: at most 32 active models
// and 9 routes; each active model once and from `catalog`; each route a known purpose
// naming an active model as "provider::model". Changes nothing.
Result<void> check_decision_routes(const settings::DecisionSettings& decisions,
                                   std::span<const settings::DecisionModelRef> catalog);
// The same against the current catalogue (`parse_decision_catalog`).
Result<void> check_decision_routes(const settings::DecisionSettings& decisions);

}  // namespace qv::decision
