#pragma once
// The sign-in request that a companion's bot asked the secure sign-in window to show. At most
// one is pending at a time, in the program's `SecureLoginPending` behind its own lock.
//
// Thread safety: the record's lock is held only while the request is copied or replaced.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::vault {

struct SavedLogin {
  std::string id;
  std::string title;
  std::string username;
};

struct SecureLoginRequest {
  std::string id;
  std::string language;
  std::string companion;
  std::string surface;
  std::string origin;
  std::string site;
  bool inside = false;
  std::string submits_to;
  bool cloud = false;
  std::string provider;
  std::string preview;
  bool locked = false;
  std::vector<SavedLogin> saved;
  std::uint64_t expires_at = 0;
};

inline constexpr std::string_view kSignInWindowOnly = "Only the sign-in window can do this.";

// Accepts only the window labelled "secure-login".
Result<void> require_secure_login_window(std::string_view window);

// The program's one pending sign-in request.
class SecureLoginPending {
 public:
  // A copy of the pending request, or none.
  std::optional<SecureLoginRequest> current() const;
  // Replaces the pending request (none clears it).
  void set(std::optional<SecureLoginRequest> request);

 private:
  mutable qv::Mutex mu_;
  std::optional<SecureLoginRequest> request_ GUARDED_BY(mu_);
};

// id, language, companion, surface, origin, site, inside, submitsTo, cloud, provider,
// preview, locked, saved [{id, title, username}], expiresAt.
OrderedJson secure_login_request_json(const SecureLoginRequest& request);

}  // namespace qv::vault
