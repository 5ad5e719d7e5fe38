#pragma once
// The background tasks' own part of the running program: the ports the areas above
// implement (every start pass's hooks, the routines' run statuses, the oversight report's
// sources, the check-backs' record of a look), taken into the start queue, the controls and
// the registries the program made.

namespace qv::extension {
class Modules;
}

namespace qv::background {

// Requires the start queue and the background controls and registries; the start fails when
// no module manages a `StartHooks`, a `RoutineRunEnds`, an `OversightSource` or a
// `CheckBackLooks`.
void install(extension::Modules& modules);

}  // namespace qv::background
