#pragma once
// How long the person has not touched the keyboard or the pointer. The X11 source asks the
// screen-saver extension (`XScreenSaverQueryInfo`); none when it cannot answer.
//
// Thread safety: every member of both sources may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/mutex.h"

namespace qv::platform {

class IdleTimeSource {
 public:
  virtual ~IdleTimeSource() = default;
  // Milliseconds since the last input, or none when unknown.
  virtual std::optional<std::uint64_t> idle_ms() = 0;
};

// The X display `display` names ("" for $DISPLAY), connected on first use and again after
// the server went away.
std::unique_ptr<IdleTimeSource> x11_idle_time(std::string display = "");

// Answers what a test set, 0 at first.
class ScriptedIdleTime final : public IdleTimeSource {
 public:
  std::optional<std::uint64_t> idle_ms() override;
  void set(std::optional<std::uint64_t> ms);

 private:
  qv::Mutex mu_;
  std::optional<std::uint64_t> ms_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::platform
