#pragma once
// The coding engines in the running program: the registry of running CLI chat turns, which
// the relay looks bridge tokens up in.

namespace qv::extension {
class Modules;
}

namespace qv::coding {

// Manages the `CliTurnRegistry`.
void install(extension::Modules& modules);

}  // namespace qv::coding
