#pragma once
// The process's memory as the system sees it.
//
// Thread safety: may be called from any thread.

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
