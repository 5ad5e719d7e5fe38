#include "app/ipc/state.h"

#include <fmt/format.h>

namespace qv::ipc {

Result<void> StateRegistry::put(std::type_index type, std::shared_ptr<void> value, const char* name) {
  qv::WriterLock lock(mu_);
  if (!value) return fail(fmt::format("The shell cannot manage an empty {} state.", name));
  if (!items_.emplace(type, std::move(value)).second)
    return fail(fmt::format("The shell already manages a {} state.", name));
  return ok();
}

std::shared_ptr<void> StateRegistry::lookup(std::type_index type) const {
  qv::ReaderLock lock(mu_);
  auto it = items_.find(type);
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace qv::ipc
