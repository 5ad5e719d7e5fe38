#include "app/platform/memory.h"

#include <malloc.h>

namespace qv::platform {

void return_free_memory() { ::malloc_trim(0); }

void limit_allocator_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

}  // namespace qv::platform
