#pragma once
// A shared library loaded when it is first needed rather than at start-up, and kept for the
// rest of the run; the program links only its headers.
//
// Thread safety: pure; opening the same library twice gives the same one.

#include <string>

#include "app/core/result.h"

namespace qv::platform {

class SharedLibrary {
 public:
  // Loads `name` (a soname such as "libcurl.so.4"), or fails with the loader's reason.
  static Result<SharedLibrary> open(const char* name);

  // The named symbol of the library or of the libraries it loaded, or null.
  void* symbol(const char* name) const;

  // Sets `slot` to the named function; false when the library has none.
  template <class Fn>
  bool resolve(const char* name, Fn& slot) const {
    slot = reinterpret_cast<Fn>(symbol(name));
    return slot != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace qv::platform
