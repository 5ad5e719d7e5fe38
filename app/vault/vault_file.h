#pragma once
// The encrypted vault file `vault.enc` in the data folder and its master key. The file is
// the byte 0x01, a fresh 12-byte nonce, the AES-256-GCM ciphertext of the compact JSON array
// of all items, and the 16-byte tag; at most 16,777,216 bytes. The 32-byte key lives only in
// the credential entry `vault-master-key-v1` as padded standard Base64 (an entry of exactly
// 32 bytes, text or not, is the earlier form and is stored again as Base64).
//
// A save writes `vault.enc.tmp`, flushes it to disk, renames it over `vault.enc` and flushes
// the folder, so a reader or a power cut sees the old list or the new one, never neither.
//
// Thread safety: loads may run on any thread at once; saves (the only place that creates a
// key) are serialised by the caller's write lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/settings/credentials.h"
#include "app/vault/items.h"

namespace qv::vault {

inline constexpr std::string_view kMasterKeyEntry = "vault-master-key-v1";
inline constexpr std::size_t kMaxVaultFileBytes = 16777216;
inline constexpr std::string_view kItemNotFound = "Vault item was not found.";

// How the file reaches the disk; the program's writes and flushes, or a test's record.
class VaultDisk {
 public:
  virtual ~VaultDisk() = default;
  // Creates or truncates the file, writes all bytes and flushes them to disk.
  virtual bool write_flushed(const std::filesystem::path& file, std::string_view bytes) const = 0;
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // Flushes the folder's entries, so a finished rename survives a power cut.
  virtual void flush_folder(const std::filesystem::path& folder) const = 0;
};
std::shared_ptr<const VaultDisk> system_vault_disk();

class VaultFile {
 public:
  VaultFile(settings::Credentials credentials, std::filesystem::path data_dir, std::shared_ptr<const VaultDisk> disk = system_vault_disk());

  std::filesystem::path path() const { return data_dir_ / "vault.enc"; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The 32-byte key, none (only without `create`), or the sentence of the failure.
  Result<std::optional<std::string>> master_key(bool create) const;
  // Every item in stored order; a missing file is the empty list and touches no key.
  Result<std::vector<Item>> load() const;
  // Replaces the file with `items`; on any failure `vault.enc` stays as it was.
  Result<void> save(const std::vector<Item>& items) const;
  Result<Item> find(std::string_view id) const;

 private:
  settings::Credentials credentials_;
  std::filesystem::path data_dir_;
  std::shared_ptr<const VaultDisk> disk_;
};

// The items in a file's bytes under `key`, or the sentence of why not.
Result<std::vector<Item>> decode_vault_items(std::string_view file, std::string_view key);
// The compact JSON array the file encrypts.
std::string encode_vault_items(const std::vector<Item>& items);

}  // namespace qv::vault
