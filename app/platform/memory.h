#pragma once
// The process's memory as the system sees it.
//
// Thread safety: may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::platform {

// Hands memory that the allocator still keeps after frees back to the system, so that a
// burst (a connection's queued answers) does not stay in the resident size after it ended.
void return_free_memory();

// Caps the allocator's per-thread pools at `arenas`. Each thread that allocates would
// otherwise get a pool of its own, and what a pool once held stays with it after the frees.
// Call before the first threads start.
void limit_allocator_arenas(int arenas);

// Serves blocks of up to `bytes` from the allocator's pools and lets a pool keep twice that
// free at its top. By default each block past the size last freed is mapped anew and every
// page of it faults in again: a chat turn's request body grows with the conversation, so
// each turn's would. `return_free_memory` still hands back what rests. Call before the first
// threads start.
void serve_blocks_from_pools(std::size_t bytes);

// Unmaps the pages of code and read-only data of the program and its libraries that are
// mapped now. What start-up ran would otherwise stay counted as resident while the program
// rests; the page cache still holds it, and whatever runs again is mapped back on first use.
// Writable data is never touched.
void release_code_pages();

// The pages `release_code_pages` lets go, listed when made. A child of fork may take no lock
// the parent's threads might hold, the loader's among them: list before the fork, release in
// the child, which then keeps only what it runs itself. Elsewhere use `release_code_pages`:
// a library unloaded after the listing would leave its addresses to whatever is mapped next.
class CodePages {
 public:
  static CodePages listed();
  void release() const;  // only system calls: safe in a child of fork

 private:
  struct Range {
    std::uintptr_t start;
    std::uintptr_t length;
  };
  std::vector<Range> ranges_;
};

}  // namespace qv::platform
