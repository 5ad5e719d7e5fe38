#pragma once
// The decision area's front-end commands: `decision_catalog`, the catalogue as the settings
// page shows it, each row marked with whether a key is stored for its provider; and
// `decision_call`, the classification of a spoken utterance during a companion call.

#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/decision/catalog.h"
#include "app/decision/engine.h"
#include "app/ipc/commands.h"
#include "app/settings/stored_keys.h"

namespace qv::decision {

void register_commands(ipc::CommandRegistry& registry);

// Only the settings and workspace windows: "Only Settings can inspect decision providers.".
// `refresh` fetches OpenRouter's listing first when a key is stored for OpenRouter and the
// saved list is a day old or missing; a failed refresh only reaches the log.
Task<Result<OrderedJson>> decision_catalog(const ipc::Caller& caller, settings::StoredKeys& keys, DecisionEngine& engine,
                                           DecisionCatalog& catalog, bool refresh);

// Only the island and the workspace: "Only a companion call can classify speech.". Null
// when nothing was classified.
Task<Result<OrderedJson>> decision_call(const ipc::Caller& caller, DecisionEngine& engine,
                                        companions::CompanionsStore& store, std::string companion_id,
                                        std::string text, std::string previous);

}  // namespace qv::decision
