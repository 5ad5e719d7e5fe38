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

Result<SharedLibrary> SharedLibrary::open_absolute(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("the library path is not absolute");
  ::dlerror();
  // RTLD_GLOBAL: the runtime's libraries resolve each other's symbols once loaded in order.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "not found");
  }
  return SharedLibrary(handle);
}

bool SharedLibrary::is_loaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

void SharedLibrary::close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

void* SharedLibrary::loaded_symbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

}  // namespace qv::platform
