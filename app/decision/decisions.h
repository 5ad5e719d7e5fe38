#pragma once
// The decision routes check of the settings save: which small models are active and which
// purpose goes to which of them, against the decision model catalogue (catalog.h).

#include <optional>
#include <span>
#include <string_view>

#include "app/core/result.h"
#include "app/decision/catalog.h"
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
// The same against what `catalog` holds now.
Result<void> check_decision_routes(const settings::DecisionSettings& decisions, const DecisionCatalog& catalog);

// "provider::model".
std::string decision_route_key(const settings::DecisionSelection& selection);

// True when `catalog` holds the exact (provider, model) pair now.
bool decision_model_listed(const settings::DecisionSelection& selection, const DecisionCatalog& catalog);

// The configured route of a purpose: none while decisions are off, the purpose is unknown,
// the settings fail the check against `catalog`, or no route or active model serves it.
std::optional<settings::DecisionSelection> decision_route_for_purpose(const settings::DecisionSettings& decisions,
                                                                      const DecisionCatalog& catalog,
                                                                      std::string_view purpose);
// As above; `browser` falls back to the first active model when it has no route of its own.
std::optional<settings::DecisionSelection> decision_route_for(const settings::DecisionSettings& decisions,
                                                              const DecisionCatalog& catalog, std::string_view purpose);

}  // namespace qv::decision
