#pragma once
// The decision model's place in the running program: the engine every area asks, and the
// seams of the chat path, the turn loop and the channel replies that ask it.

#include <memory>

#include "app/async/runtime.h"
#include "app/core/result.h"
#include "app/decision/catalog.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/settings/stored_keys.h"

namespace qv::program {

// Manages the decision model catalogue (null: a new one), the statistics table and the
// engine, which reads the settings' routes against that catalogue. The decision hosts are the services' own;
// QUONVELLI_DECISION_HOST may replace them with a loopback origin ("http://127.0.0.1:{port}")
// for tests, and any other value is ignored.
// Without a runtime nothing is sent.
Result<void> manage_decisions(ipc::StateRegistry& state, AsyncRuntime* runtime,
                              std::shared_ptr<settings::StoredKeys> keys,
                              std::shared_ptr<decision::DecisionCatalog> catalog);

// Lets the local shortlist reach the local semantic model through `events`.
void reach_decision_embedder(ipc::StateRegistry& state, ipc::EventSink* events);

// Fills the decision seams of the chat commands and the channel services (both managed
// before this is called).
void wire_decisions(ipc::StateRegistry& state);

}  // namespace qv::program
