#pragma once
// What secure sign-in knows of sites and secrets: the origin a companion or the person
// names, whether a saved login belongs to a site, the logins offered for a site, typed
// values saved as a login, and the passwords recently typed for a companion, replaced by
// "[hidden]" in any text about to reach its model.
//
// Thread safety: the site functions are pure. `HiddenSecrets` has one lock, held only for
// its short list steps; the program keeps one (`program_hidden_secrets`).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/vault/secure_login.h"

namespace qv::vault {

class Vault;
struct Item;

inline constexpr std::chrono::seconds kHiddenSecretLifetime{900};

// "https://host[:port]" of a typed address (a bare name gets https in front); none unless
// it is https, carries no user or password and its host has a dot.
std::optional<std::string> sign_in_origin(std::string_view typed);
// "host" or "host:port" (a port other than the scheme's default); "" when it does not parse.
std::string site_host(std::string_view address);
// The same scheme, host (a leading "www." aside) and effective port.
bool login_site_key(std::string_view saved_website, std::string_view address);
// A login item for the site with a non-empty password.
bool login_item_site(std::string_view origin, const Item& item);

// The logins saved for the origin, and whether the vault was locked; vault faults give none.
std::pair<bool, std::vector<SavedLogin>> saved_logins_for_site(Vault& vault, std::string_view origin);
// Saves the values into the login of the site with that username, or a new one.
Result<void> save_sign_in(Vault& vault, std::string_view origin, std::string_view username, std::string_view password);

class HiddenSecrets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit HiddenSecrets(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // Keeps `secret` hidden in the companion's texts for 900 s (once per pair).
  void record(std::string_view key, std::string_view secret) EXCLUDES(mu_);
  // The text with each live secret of the key, as typed and JSON-escaped, as "[hidden]".
  std::string hide(std::string_view key, std::string text) EXCLUDES(mu_);

 private:
  struct Entry {
    std::string key;
    std::string secret;
    std::chrono::steady_clock::time_point expiry;
  };
  void drop_expired() REQUIRES(mu_);

  Clock now_;
  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

HiddenSecrets& program_hidden_secrets();
// `program_hidden_secrets().hide`.
std::string hide_secret_values(std::string_view key, std::string text);

}  // namespace qv::vault
