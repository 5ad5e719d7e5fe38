#pragma once
// The process's memory as the system sees it.
//
// Thread safety: may be called from any thread.

namespace qv::platform {

// Hands memory that the allocator still keeps after frees back to the system, so that a
// burst (a connection's queued answers) does not stay in the resident size after it ended.
void return_free_memory();

// Caps the allocator's per-thread pools at `arenas`. Each thread that allocates would
// otherwise get a pool of its own, and what a pool once held stays with it after the frees.
// Call before the first threads start.
void limit_allocator_arenas(int arenas);

}  // namespace qv::platform
