#pragma once
// The shell's state registry: the managed state objects, looked up by type. Each type is
// registered once, before the first window can call; the objects live until exit.
//
// Thread safety: all members may be called from any thread.

#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::ipc {

class StateRegistry {
 public:
  // Adds `value` as the one object of type T. A second object of the same type is refused.
  template <class T>
  Result<void> manage(std::shared_ptr<T> value) {
    return put(typeid(T), std::static_pointer_cast<void>(std::move(value)), typeid(T).name());
  }

  // The object of type T, or null when none was registered.
  template <class T>
  T* find() const {
    return static_cast<T*>(lookup(typeid(T)).get());
  }

 private:
  Result<void> put(std::type_index type, std::shared_ptr<void> value, const char* name);
  std::shared_ptr<void> lookup(std::type_index type) const;

  mutable qv::SharedMutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_ GUARDED_BY(mu_);
};

}  // namespace qv::ipc
