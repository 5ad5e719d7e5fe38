#pragma once
// The chat engine in the running program: the engines that run its turns, the decision
// model's answer on a message that arrives while a turn runs, and the meetings' summaries
// and live-assist turns.

namespace qv::extension {
class Modules;
}

namespace qv::chat {

// Installs the provider rounds as the engine of chat turns (a turn runs on the first listed
// engine that runs its kind) and lets the chat path ask the decision model, when its route is
// set, whether a message sent during a turn is the running task or a new one; adds
// `tool_output_read`; wires the shared memory into the turns (`install_shared_memory`); adds
// the tools the person sees at once (`install_shown_tools`) and the lasting notes
// (`install_note_tools`); manages the meetings' summary model, which asks the chat provider,
// and their live-assist turns. Requires the chat, its commands' state, the credentials and
// the decision engine.
void install(extension::Modules& modules);

}  // namespace qv::chat
