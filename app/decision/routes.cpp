/*
 * Decides which model, if any, answers for a purpose. Settings hold a list of active models and a
 * map from purpose to the key of one of them; the check tests both against the catalogue, and the
 * lookups run that check before they resolve a key back to its entry. Settings that fail in one
 * place therefore give no route for any purpose. Browser decisions alone may fall back to an
 * active model without a route of their own.
 */
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "app/decision/catalog.h"
#include "app/decision/decisions.h"

namespace qv::decision {

namespace {
// The limit of 9 routes in `check_decision_routes` matches this count, so a new purpose has to
// raise both.
constexpr std::array<std::string_view, 9> kPurposes = {"tools",        "skills", "companions", "priority", "continuation",
                                                        "call",         "browser", "routing",   "reply"};
}

std::span<const std::string_view> decision_purposes() { return kPurposes; }

Result<void> check_decision_routes(const settings::DecisionSettings& decisions,
                                   std::span<const settings::DecisionModelRef> catalog) {
  if (decisions.active.size() > 32 || decisions.routes.size() > 9)
    return fail("Choose at most 32 active decision models.");
  std::set<std::string> active;
  for (const auto& entry : decisions.active) {
    bool listed = std::any_of(catalog.begin(), catalog.end(), [&](const settings::DecisionModelRef& m) {
      return m.provider == entry.provider && m.model == entry.model;
    });
    // `insert` reports false for a key that is already there, which is how a model listed twice is
    // caught.
    if (!listed || !active.insert(decision_route_key(entry)).second)
      return fail("Choose each decision model once from the available catalog.");
  }
  // Runs after the loop above, because a target is valid only if its key was collected from the
  // active models.
  for (const auto& [purpose, target] : decisions.routes) {
    bool known = std::find(kPurposes.begin(), kPurposes.end(), purpose) != kPurposes.end();
    if (!known || active.count(target) == 0)
      return fail("Each decision route must name a supported purpose and an active model.");
  }
  return ok();
}

Result<void> check_decision_routes(const settings::DecisionSettings& decisions, const DecisionCatalog& catalog) {
  return check_decision_routes(decisions, *catalog.refs());
}

// Route targets are compared with this exact text, such as "p::m" for provider "p" and model "m";
// another format would leave existing routes without a match.
std::string decision_route_key(const settings::DecisionSelection& selection) {
  return selection.provider + "::" + selection.model;
}

bool decision_model_listed(const settings::DecisionSelection& selection, const DecisionCatalog& catalog) {
  // Keeps the list alive for the search, as `refs` hands out a shared pointer.
  const auto refs = catalog.refs();
  return std::any_of(refs->begin(), refs->end(), [&](const settings::DecisionModelRef& m) {
    return m.provider == selection.provider && m.model == selection.model;
  });
}

namespace {

bool known_purpose(std::string_view purpose) {
  return std::find(kPurposes.begin(), kPurposes.end(), purpose) != kPurposes.end();
}

std::optional<settings::DecisionSelection> configured_route(const settings::DecisionSettings& decisions,
                                                            std::string_view purpose) {
  auto route = decisions.routes.find(std::string(purpose));
  if (route == decisions.routes.end()) return std::nullopt;
  // The map holds only a key, so the active list is searched for the entry with provider and
  // model.
  for (const auto& entry : decisions.active)
    if (decision_route_key(entry) == route->second) return entry;
  return std::nullopt;
}

}  // namespace

std::optional<settings::DecisionSelection> decision_route_for_purpose(const settings::DecisionSettings& decisions,
                                                                      const DecisionCatalog& catalog,
                                                                      std::string_view purpose) {
  if (!decisions.enabled || !known_purpose(purpose)) return std::nullopt;
  if (!check_decision_routes(decisions, catalog)) return std::nullopt;
  return configured_route(decisions, purpose);
}

// For "browser", a missing route yields the first active model, which makes the order of the
// active list matter. Other purposes give nothing without a route.
std::optional<settings::DecisionSelection> decision_route_for(const settings::DecisionSettings& decisions,
                                                              const DecisionCatalog& catalog, std::string_view purpose) {
  if (purpose != "browser") return decision_route_for_purpose(decisions, catalog, purpose);
  if (!decisions.enabled || !check_decision_routes(decisions, catalog)) return std::nullopt;
  if (auto route = configured_route(decisions, purpose)) return route;
  if (decisions.active.empty()) return std::nullopt;
  return decisions.active.front();
}

}  // namespace qv::decision
