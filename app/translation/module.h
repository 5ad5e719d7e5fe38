#pragma once
// Transcript translation in the running program: its front-end command.

namespace qv::extension {
class Modules;
}

namespace qv::translation {

void install(extension::Modules& modules);

}  // namespace qv::translation
