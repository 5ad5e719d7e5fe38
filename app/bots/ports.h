#pragma once
// The services the bots take from the areas above them. Each is a small interface here; the
// area that owns the work implements it and hands it over from its module.
//
// Thread safety: any turn may call a port at once; an implementation guards its own state.

#include <string_view>

namespace qv::bots {

// What a turn's give-back of a companion's computer and phone restarts: their idle clocks.
class DeviceUseEnds {
 public:
  virtual ~DeviceUseEnds() = default;
  // After the count went down; called outside the count's lock.
  virtual void given_back(std::string_view companion_id) const = 0;
};

}  // namespace qv::bots
