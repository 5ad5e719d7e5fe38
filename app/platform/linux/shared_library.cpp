#include "app/platform/shared_library.h"

#include <dlfcn.h>

namespace qv::platform {

Result<SharedLibrary> SharedLibrary::open(const char* name) {
  ::dlerror();
  // Never closed: the library stays for the life of the process, like a linked one.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "not found");
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace qv::platform
