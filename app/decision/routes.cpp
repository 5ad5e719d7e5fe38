#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "app/decision/catalog.h"
#include "app/decision/decisions.h"

namespace qv::decision {

namespace {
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
    if (!listed || !active.insert(entry.provider + "::" + entry.model).second)
      return fail("Choose each decision model once from the available catalog.");
  }
  for (const auto& [purpose, target] : decisions.routes) {
    bool known = std::find(kPurposes.begin(), kPurposes.end(), purpose) != kPurposes.end();
    if (!known || active.count(target) == 0)
      return fail("Each decision route must name a supported purpose and an active model.");
  }
  return ok();
}

Result<void> check_decision_routes(const settings::DecisionSettings& decisions) {
  return check_decision_routes(decisions, decision_catalog_refs());
}

}  // namespace qv::decision
