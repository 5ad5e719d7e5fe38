#pragma once
// The bots in the running program: the one registry of bot browsers (profiles and
// connections read on the blocking pool, proxy passwords from the program's credential
// store), the companions' device uses, and the browser commands. The exit closes the
// browsers itself, with a bounded wait.

namespace qv::extension {
class Modules;
}

namespace qv::bots {

void install(extension::Modules& modules);

}  // namespace qv::bots
