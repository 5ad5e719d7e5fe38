#pragma once
// The providers in the running program: the one `ProvidersState` (usage.db's connection and
// what the providers remember), with provider-models.json read at the start. The providers'
// commands and their state, which borrows this one, are made by the program, after the
// modules: a start that serves no windows needs neither.

namespace qv::extension {
class Modules;
}

namespace qv::providers {

void install(extension::Modules& modules);

}  // namespace qv::providers
