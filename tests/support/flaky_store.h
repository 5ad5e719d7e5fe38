#pragma once
// The in-memory credential store, with reads, writes or removals that fail while asked to (all
// of them, or those of one entry), as a locked or unreachable keyring does. It says it is the keyring unless told it is the
// fallback that keeps secrets for one run.

#include <atomic>
#include <functional>
#include <memory>

#include "app/platform/credentials.h"

namespace qv::test {

class FlakyStore : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override {
    if (on_read) on_read();
    if (fail_reads) return fail("The keyring is locked.");
    return inner->read(entry);
  }
  Result<void> write(std::string_view entry, std::string_view secret) override {
    ++writes;
    if (fail_writes || entry == refused_entry) return fail("The keyring is locked.");
    return inner->write(entry, secret);
  }
  Result<void> remove(std::string_view entry) override {
    if (fail_removes || entry == refused_entry) return fail("The keyring is locked.");
    return inner->remove(entry);
  }

  std::string_view place() const override {
    return in_memory ? platform::kMemoryPlace : platform::kSecretServicePlace;
  }

  // Called on each read, on the reading thread; set before the first read.
  std::function<void()> on_read;
  std::unique_ptr<platform::CredentialStore> inner = platform::make_memory_credential_store();
  std::atomic<bool> in_memory{false};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_removes{false};
  std::atomic<bool> fail_writes{false};
  std::atomic<int> writes{0};
  // Writes and removals of this one entry fail; set before the store is used.
  std::string refused_entry;
};

}  // namespace qv::test
