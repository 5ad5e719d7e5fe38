#pragma once
// The adapters' own live registries (their sessions, seen lists, reply references, running
// links), one object of each type, made on first use and kept as long as the channel state
// that owns them. An adapter reaches its registry through the `ChannelsState` it is given,
// so two channel states (two programs in one test) never share one.
//
// Thread safety: `get` may be called from any thread; its lock is held for one lookup or
// insertion. The objects guard their own members.

#include <memory>
#include <typeindex>
#include <unordered_map>

#include "app/core/mutex.h"

namespace qv::channels {

class AdapterStates {
 public:
  // The object of type T, default-made on the first call. It lives as long as this; a
  // const channel state hands it out too, since the registries guard themselves.
  template <class T>
  T& get() const {
    qv::MutexLock lock(mu_);
    std::shared_ptr<void>& slot = items_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  mutable qv::Mutex mu_;
  mutable std::unordered_map<std::type_index, std::shared_ptr<void>> items_ GUARDED_BY(mu_);
};

}  // namespace qv::channels
