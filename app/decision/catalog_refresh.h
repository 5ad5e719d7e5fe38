#pragma once
// The daily refresh of the decision model catalogue from OpenRouter's listing of decision
// models, saved whole as `decision-models.json`.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/decision/catalog.h"
#include "app/decision/engine.h"

namespace qv::decision {

inline constexpr std::uint64_t kCatalogRefreshAgeMs = 86'400'000;

// Whether the saved file asks for a refresh at `now_ms`: missing or unreadable, modified
// in the future, or 24 hours old or more.
bool catalog_refresh_due(std::uint64_t now_ms);

// The usable rows of a listing body, first of each model id kept; none when the body is
// not such a listing (no `data` array of 1 to 1,024 elements) or keeps no row.
std::optional<std::vector<DecisionModel>> read_decision_listing(std::string_view body);

// Fetches the listing (10 seconds, no credential) and replaces the saved file. The
// failure sentence is the one the log gives; the saved file is untouched by a failure.
Task<Result<void>> refresh_decision_catalog(const DecisionEngine& engine);

}  // namespace qv::decision
