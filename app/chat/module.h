#pragma once
// The chat engine in the running program: the engines that run its turns, the decision
// model's answer on a message that arrives while a turn runs, and the meetings' summaries
// and live-assist turns.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::extension {
class Modules;
class TurnObserver;
}
namespace qv::settings {
class Shared;
}

namespace qv::chat {

struct Chat;

// Installs the provider rounds as the engine of chat turns (a turn runs on the first listed
// engine that runs its kind) and lets the chat path ask the decision model, when its route is
// set, whether a message sent during a turn is the running task or a new one; adds
// `tool_output_read`; wires the shared memory into the turns (`install_shared_memory`); adds
// the tools the person sees at once (`install_shown_tools`) and the lasting notes
// (`install_note_tools`); adds what the companion remembers, a voice call's note and the
// goal to its turns (`memory_observer`, `voice_call_observer`, `goal_observer`); manages the
// meetings' summary model, which asks the chat provider, and their live-assist turns. Requires the chat, its commands' state, the credentials and
// the decision engine.
void install(extension::Modules& modules);

// The vector of a message's first 2,000 characters from the semantic model, or none when it
// gives none within 450 ms.
using MessageEmbedder = std::function<Task<std::optional<std::vector<float>>>(std::string text)>;

// What the companion remembers, as the last block of the companion's part of a turn that may
// use memory (neither private nor asking the meetings): its saved facts for the message, then
// excerpts of earlier conversations, ranked by words and, when the companion has excerpts
// and `embed` gives the message's vector, by vectors too; read in `runtime`'s blocking pool.
std::unique_ptr<extension::TurnObserver> memory_observer(Chat& chat, const settings::Shared& shared,
                                                         AsyncRuntime* runtime, MessageEmbedder embed = nullptr);
// After it, the note of a voice call (`TurnStart::voice_language`), then the text of the
// conversation's active goal (`TurnStart::goal`).
std::unique_ptr<extension::TurnObserver> voice_call_observer();
std::unique_ptr<extension::TurnObserver> goal_observer();

}  // namespace qv::chat
