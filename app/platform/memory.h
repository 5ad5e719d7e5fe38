#pragma once
// The process's memory as the system sees it.
//
// Thread safety: may be called from any thread.

namespace qv::platform {

// Hands memory that the allocator still keeps after frees back to the system, so that a
// burst (a connection's queued answers) does not stay in the resident size after it ended.
void return_free_memory();

}  // namespace qv::platform
