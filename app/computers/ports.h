#pragma once
// The services the computers take from the areas that own them. Each is a small interface;
// the computers module implements it over the owner's object and hands it to `Computers` in
// its services. A null port has the answer given at its member.
//
// Thread safety: turns, commands and the idle watcher call a port at once; an implementation
// guards its own state.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::computers {

// The credential store's entries, by name.
class StoredKeys {
 public:
  virtual ~StoredKeys() = default;
  // None when nothing is stored under `entry`.
  virtual std::optional<std::string> get(std::string_view entry) const = 0;
};

// The companions as the computers see them.
class CompanionCheck {
 public:
  virtual ~CompanionCheck() = default;
  // Nothing when the companion exists, else the companion lookup's sentence.
  virtual Result<void> exists(std::string_view companion_id) const = 0;
};

// The companion's bot browser.
class BotBrowserStop {
 public:
  virtual ~BotBrowserStop() = default;
  // Stops its running step without waiting for it.
  virtual void interrupt(std::string_view companion_id) const = 0;
};

}  // namespace qv::computers
