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

  // Loads the library at `path`, which must be absolute, so no search path (LD_LIBRARY_PATH
  // included) takes part; fails with the loader's reason.
  static Result<SharedLibrary> open_absolute(const std::string& path);
  // Whether the library at `path` is loaded in this process now (nothing is loaded).
  static bool is_loaded(const std::string& path);
  // Unloads it; the object is empty afterwards.
  void close();

  // The named symbol of the library or of the libraries it loaded, or null.
  void* symbol(const char* name) const;
  // The named symbol as a linked call would find it among what is loaded now (a library
  // preloaded ahead of everything first), or null.
  static void* loaded_symbol(const char* name);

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

// Fills a table of functions from one library: `need(name, slot)` for each, then `absent()`
// names the first function the library lacked (null when it had them all). With
// `loaded_first`, a function already loaded (a preloaded wrapper's) wins over the library's.
class Symbols {
 public:
  explicit Symbols(const SharedLibrary& library, bool loaded_first = false)
      : library_(&library), loaded_first_(loaded_first) {}

  template <class Fn>
  void operator()(const char* name, Fn& slot) {
    if (loaded_first_)
      if (void* loaded = SharedLibrary::loaded_symbol(name)) {
        slot = reinterpret_cast<Fn>(loaded);
        return;
      }
    if (!library_->resolve(name, slot) && absent_ == nullptr) absent_ = name;
  }
  const char* absent() const { return absent_; }

 private:
  const SharedLibrary* library_;
  bool loaded_first_;
  const char* absent_ = nullptr;
};

}  // namespace qv::platform
