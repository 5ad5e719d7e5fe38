#pragma once
// The shared memory in companion turns: the search tool (its definition for the turns that
// may use it, and its executor), the recall before a turn, the vector of a chat message, and
// the capture of finished exchanges with their excerpts' vectors.

namespace qv::extension {
class Modules;
}

namespace qv::chat {

// Adds `shared_memory_search` and manages the turns' `SharedMemoryTurns`: the query vector
// within the chat path's wait, the recall of the program's own project for the message
// (within 6,000 bytes; "" without such a project), the consent revision a turn notes when it
// starts, the capture of its finished exchange, and the vectors of the companion's new
// memory excerpts in the live learning mode. Requires the shared memory's runtime, the chat
// and the live settings.
void install_shared_memory(extension::Modules& modules);

}  // namespace qv::chat
