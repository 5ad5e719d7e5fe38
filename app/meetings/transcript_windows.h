#pragma once
// What the live-transcript commands need of the shell's windows. The meetings area sits below
// the shell, so the program manages an implementation over its desktop; without one the
// commands that need a window say it is not available.
//
// Thread safety: implementations may be called from any thread.

#include <string_view>

#include "app/core/result.h"

namespace qv::meetings {

class TranscriptWindows {
 public:
  virtual ~TranscriptWindows() = default;
  virtual bool exists(std::string_view label) const = 0;
  // Each fails with the shell's sentence.
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  // On the display the `screen` setting names; failures are ignored.
  virtual void place_on_display(std::string_view label) = 0;
  // Wakes the web view from its rest; failures are logged there.
  virtual void wake(std::string_view label) = 0;
};

}  // namespace qv::meetings
