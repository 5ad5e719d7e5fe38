#pragma once
// The decision model in the running program: the engine every area asks, with its statistics,
// its embedding cache and the reach to the local semantic model.

#include <optional>
#include <string>

#include "app/decision/features.h"

namespace qv::extension {
class Modules;
}

namespace qv::decision {

// Manages the statistics table, the embedding cache and the engine, which reads the live
// settings' routes against the program's decision catalogue (required: the settings were
// repaired with it). The decision hosts are the services' own; QUONVELLI_DECISION_HOST may
// replace them with a loopback origin ("http://127.0.0.1:{port}") for tests, and any other
// value is ignored. Without a runtime nothing is sent. At start, the local shortlist reaches
// the local semantic model through the windows' event sink.
void install(extension::Modules& modules);

// The answer of the busy question as the chat path and the channels read it: none when the
// message is neither a new task nor the running one.
std::optional<std::string> busy_answer(BusyRoute route);

}  // namespace qv::decision
