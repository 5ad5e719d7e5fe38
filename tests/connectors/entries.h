#pragma once
// A credential store that keeps its entries in a map the test can list and edit, so a test
// sees exactly which entries a writer made. It can be told to fail like a locked keyring,
// wholly or only for the writes or removals of some entries.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/companions/companions.h"
#include "app/platform/credentials.h"
#include "app/settings/credentials.h"

namespace qv::connectors::test {

class ListedStore : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override {
    std::lock_guard lock(mu_);
    if (broken) return fail("Platform secure storage failure: locked");
    auto it = entries_.find(std::string(entry));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mu_);
    if (broken || refused_writes.count(std::string(entry))) return fail("Platform secure storage failure: locked");
    entries_[std::string(entry)] = std::string(secret);
    return ok();
  }
  Result<void> remove(std::string_view entry) override {
    std::lock_guard lock(mu_);
    if (broken || refused_removals.count(std::string(entry))) return fail("Platform secure storage failure: locked");
    entries_.erase(std::string(entry));
    return ok();
  }
  std::map<std::string, std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void put(const std::string& name, const std::string& value) {
    std::lock_guard lock(mu_);
    entries_[name] = value;
  }
  void erase(const std::string& name) {
    std::lock_guard lock(mu_);
    entries_.erase(name);
  }
  bool broken = false;
  // Set before the store is used.
  std::set<std::string> refused_writes;
  std::set<std::string> refused_removals;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// The companion the connector tests give their connections to, not yet saved.
inline companions::Companion mira() {
  companions::Companion c;
  c.name = "Mira";
  c.color = "#C8D2FC";
  c.expression = "surprised";
  c.theme = "luna";
  c.provider = "anthropic";
  return c;
}

struct ListedCredentials {
  std::shared_ptr<ListedStore> store = std::make_shared<ListedStore>();
  settings::Credentials credentials{store};
};

}  // namespace qv::connectors::test
