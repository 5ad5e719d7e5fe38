#pragma once
// Companion turns on coding-agent programs in the running program.

namespace qv::extension {
class Modules;
}

namespace qv::cli_chat {

// Installs the engine that runs turns whose engine is Claude Code, Codex, the Gemini CLI or
// OpenCode, beside the provider rounds. Requires the chat commands' state and the registry
// of running CLI turns that the relay serves; reads the pause of all companions from the
// shared settings when they are managed.
void install(extension::Modules& modules);

}  // namespace qv::cli_chat
