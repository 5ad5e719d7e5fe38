#include "app/platform/memory.h"

#include <malloc.h>

namespace qv::platform {

void return_free_memory() { ::malloc_trim(0); }

}  // namespace qv::platform
