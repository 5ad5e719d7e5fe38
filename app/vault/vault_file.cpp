/*
 * Stores the whole item list as one encrypted file, read and rewritten in full each time. `load`
 * checks the size, gets the key and leaves decryption and parsing to `decode_vault_items`; `save`
 * encodes, seals and then replaces the file through `VaultDisk`. Both take the key from
 * `master_key`, which makes a new one only when `save` asks and no vault file is found. Saves
 * share one temporary file name, so they must not overlap.
 */
#include "app/vault/vault_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "app/core/base64.h"
#include "app/core/files.h"
#include "app/core/json_repeats.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/platform/crypto.h"

namespace qv::vault {

namespace fs = std::filesystem;

namespace {

constexpr char kVersion = 0x01;
// 1 + 12 = 13, the offset where the ciphertext starts.
constexpr std::size_t kHeader = 1 + platform::kAesGcmNonceBytes;

bool write_all_flushed(const fs::path& path, std::string_view bytes) {
  // `O_NOFOLLOW` makes the open fail if the name is a symbolic link. The mode 0600 applies only
  // when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write may take only part of the bytes, so `done` moves on by what was accepted. An
    // interrupted call is repeated; a result of 0 counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // `close` stands first so that the descriptor is released even after a failed write.
  return ::close(fd) == 0 && ok;
}

// Canonical padded standard Base64 only: the lenient decoders' other forms are refused.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
  // Encoding again must give the same text: `QQ==` passes, `QQ` without padding does not.
  auto bytes = base64_decode(text);
  if (!bytes || base64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace

namespace {

class SystemDisk final : public VaultDisk {
 public:
  bool write_flushed(const fs::path& file, std::string_view bytes) const override { return write_all_flushed(file, bytes); }
  bool rename(const fs::path& from, const fs::path& to) const override { return ::rename(from.c_str(), to.c_str()) == 0; }
  // Reports nothing, because the rename has already happened when `save` calls it.
  void flush_folder(const fs::path& folder) const override {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }
};

}  // namespace

std::shared_ptr<const VaultDisk> system_vault_disk() { return std::make_shared<SystemDisk>(); }

VaultFile::VaultFile(settings::Credentials credentials, fs::path data_dir, std::shared_ptr<const VaultDisk> disk)
    : credentials_(std::move(credentials)), data_dir_(std::move(data_dir)), disk_(std::move(disk)) {}

Result<std::optional<std::string>> VaultFile::master_key(bool create) const {
  auto entry = credentials_.entry(kMasterKeyEntry);
  if (!entry) return fail("Vault key store is unavailable.");
  auto stored = entry->read();
  if (!stored) return fail("The OS key store could not unlock the vault.");
  // A failed write is only logged, since the key in hand still opens the vault. The old entry then
  // stays, and the next read tries again.
  auto migrate = [&](const std::string& key) -> std::optional<std::string> {
    if (!entry->write(base64_encode(key)))
      append_app_log("vault: the earlier app's key could not be stored again; it is read as it is");
    return key;
  };
  if (stored->has_value()) {
    std::string& content = **stored;
    // 32 bytes, whether text or not, is the form an earlier version wrote.
    if (content.size() == platform::kAesGcmKeyBytes) return migrate(content);
    if (!is_valid_utf8(content)) return fail("The OS key store could not unlock the vault.");
    auto key = decode_canonical_base64(content);
    if (!key || key->size() != platform::kAesGcmKeyBytes) return fail("Vault key is invalid.");
    return std::optional<std::string>(std::move(*key));
  }
  std::error_code ec;
  // A new key could not open the existing file, and a save under it would replace items that the
  // old key may still recover.
  if (fs::exists(path(), ec)) return fail("The vault key is missing. Existing items were not changed.");
  if (!create) return std::optional<std::string>();
  std::string key = platform::secure_random_bytes(platform::kAesGcmKeyBytes);
  // The key is stored before it is returned, so no file is sealed with a key the store failed to
  // take.
  if (!entry->write(base64_encode(key))) return fail("Could not save the vault key in the OS key store.");
  return std::optional<std::string>(std::move(key));
}

Result<std::vector<Item>> VaultFile::load() const {
  std::error_code ec;
  const fs::path file = path();
  if (!fs::exists(file, ec)) {
    // `exists` also answers false on an error. Without this test an unreadable folder would look
    // like an empty vault.
    if (ec) return fail("Could not read the vault.");
    return std::vector<Item>{};
  }
  const auto size = fs::file_size(file, ec);
  if (ec) return fail("Could not read the vault.");
  if (size > kMaxVaultFileBytes) return fail("Vault file is larger than Quonvelli can open.");
  auto bytes = read_file(file);
  // The size is tested again because the file may have grown since `file_size`.
  if (!bytes || bytes->size() > kMaxVaultFileBytes) return fail("Could not read the vault.");
  auto key = master_key(false);
  if (!key) return std::move(key).error();
  if (!key->has_value()) return fail("Vault key is missing.");
  return decode_vault_items(*bytes, **key);
}

Result<std::vector<Item>> decode_vault_items(std::string_view file, std::string_view key) {
  // At least 13 bytes must be present, or `file[0]` and the `substr` calls below could reach past
  // the end.
  if (file.size() <= platform::kAesGcmNonceBytes || file[0] != kVersion) return fail("Vault format is invalid.");
  auto plain = platform::aes256gcm_open(key, file.substr(1, platform::kAesGcmNonceBytes), file.substr(kHeader));
  // GCM checks the tag, so a wrong key and a changed byte both end here.
  if (!plain) return fail("Vault could not be unlocked. Existing items were not changed.");
  auto parsed = parse_json_noting_repeats(*plain, "vault data");
  // Wiped before the checks, so the refusals below leave this buffer cleared too.
  platform::cleanse(*plain);
  if (!parsed || parsed->repeated_member || !parsed->value.is_array()) return fail("Vault data is invalid.");
  std::vector<Item> items;
  for (const auto& value : parsed->value) {
    auto item = vault_item_from_json(value);
    // One bad item refuses the whole list; skipping it would lose it at the next save.
    if (!item) return fail("Vault data is invalid.");
    items.push_back(std::move(*item));
  }
  return items;
}

// `dump` throws on a string that is not valid UTF-8; `save` catches that and leaves the file
// alone.
std::string encode_vault_items(const std::vector<Item>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(vault_item_json(item));
  return list.dump();
}

Result<void> VaultFile::save(const std::vector<Item>& items) const {
  auto key = master_key(true);
  if (!key) return std::move(key).error();
  if (!key->has_value()) return fail("Vault key is unavailable.");
  // Each save needs a new nonce: using one twice under the same key breaks AES-GCM's protection.
  const std::string nonce = platform::secure_random_bytes(platform::kAesGcmNonceBytes);
  std::string json;
  try {
    json = encode_vault_items(items);
  } catch (const std::exception&) {
    return fail("Could not encode the vault.");
  }
  // Counts the 13 header and 16 tag bytes, so the JSON may have at most 16,777,187 bytes. The
  // limit is the one `load` applies, so a saved file can be opened again.
  if (json.size() + kHeader + platform::kAesGcmTagBytes > kMaxVaultFileBytes) {
    platform::cleanse(json);
    return fail("The vault is full.");
  }
  auto sealed = platform::aes256gcm_seal(**key, nonce, json);
  // Wiped before the result is tested, so a failed seal leaves no plain JSON in this buffer.
  platform::cleanse(json);
  if (!sealed) return fail("Could not encrypt the vault.");
  std::string bytes;
  bytes.reserve(kHeader + sealed->size());
  bytes.push_back(kVersion);
  bytes += nonce;
  bytes += *sealed;
  if (!create_private_dirs(data_dir_)) return fail("Could not create the vault folder.");
  // The temporary file sits beside `vault.enc`, because a rename replaces its target in one step
  // only within a file system. One left by a failed save is truncated by the next.
  const fs::path temp = data_dir_ / "vault.enc.tmp";
  if (!disk_->write_flushed(temp, bytes)) return fail("Could not write the vault.");
  if (!disk_->rename(temp, path())) return fail("Could not replace the vault file.");
  disk_->flush_folder(data_dir_);
  return {};
}

// Decrypts the whole file for one item, so its failures are those of `load` or an unknown id.
Result<Item> VaultFile::find(std::string_view id) const {
  auto items = load();
  if (!items) return std::move(items).error();
  for (auto& item : *items)
    if (item.id == id) return std::move(item);
  return fail(std::string(kItemNotFound));
}

}  // namespace qv::vault
