#pragma once
// The services a sign-in takes from the areas that own them. Each is a small interface here;
// its owner implements it and manages it (`manage<Port>`), and the accounts point at it when
// they are made. Accounts made by hand (tests) may leave a port null: the answer of each
// null is given at its member in `Accounts`.
//
// Thread safety: sign-ins and turns call a port at once; an implementation guards its own state.

#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::providers::accounts {

// This computer's OAuth host identity, read or made once and then kept.
class HostIdentity {
 public:
  virtual ~HostIdentity() = default;
  virtual Result<std::string> host_id() const = 0;
};

// Opens an address in the person's browser.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void open_url(std::string_view url) const = 0;
};

}  // namespace qv::providers::accounts
