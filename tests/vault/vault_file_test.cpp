// The encrypted vault file against Python's own AES-GCM: the empty vault's size, both
// directions of the format, refused files left untouched, the size limits, the key's earlier
// form, and saves that fail or flush.
#include "app/vault/vault_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/base64.h"
#include "app/core/files.h"
#include "app/platform/credentials.h"
#include "app/platform/process.h"
#include "app/core/random.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace qv::vault {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  // Binary mode keeps each byte as it is on disk. A file that cannot be opened reads as an empty
  // string, so a check against known contents fails rather than throws.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const fs::path& path, std::string_view bytes) {
  // The stream is a temporary, so the file is truncated, written and closed by the end of this
  // statement, and a load on the next line sees all the bytes.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the Python peer; its standard output, or a failure with its error text.
Result<std::string> python_peer(std::vector<std::string> args) {
  platform::SpawnOptions spawn;
  spawn.argv = {"python3", std::string(QV_VAULT_TEST_DIR) + "/aesgcm_peer.py"};
  // Arguments go in as a list, so JSON with quotes, spaces and newlines reaches the script
  // unchanged.
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  auto out = platform::run_process(std::move(spawn), "", std::chrono::seconds(30));
  if (!out) return std::move(out).error();
  // A script that started but ended with an error comes back as a failure carrying its error text,
  // so a test can print it.
  if (!out->status.success()) return fail(out->err);
  return out->out;
}

// The initialisers run in declaration order: `credentials` needs `store`, and `file` needs both
// `credentials` and `dir`. The `data` folder is only named here, not created, so a test that
// writes the file before any save has to make the folder first.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<platform::CredentialStore> store = platform::make_memory_credential_store();
  settings::Credentials credentials{store};
  VaultFile file{credentials, dir.path() / "data"};

  // An absent entry gives an empty string. Tests pass this text to the Python peer, so both sides
  // work with the same key.
  std::string key_b64() { return store->read(kMasterKeyEntry).value().value_or(""); }
};

// Id, revision and fields are fixed, so the encoded form can be compared with a literal.
Item login(std::string title) {
  return Item{"a1", "login", std::move(title), "", {{"password", "pw"}, {"username", "ana"}}, "r1"};
}

TEST(VaultFile, EmptyVaultAndLazyKey) {
  Fixture f;
  auto none = f.file.load();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Loading with no file on disk gives an empty list and leaves the key store alone. The key
  // appears with the first save.
  EXPECT_FALSE(f.store->read(kMasterKeyEntry).value().has_value()) << "a load made a key";
  ASSERT_TRUE(f.file.save({}).ok());
  // The empty list encodes as the two bytes `[]`: 1 version byte + 12 nonce bytes + 2 ciphertext
  // bytes + 16 tag bytes = 31.
  EXPECT_EQ(fs::file_size(f.file.path()), 31u);
  // Base64 turns 32 key bytes into 44 characters, padding included.
  EXPECT_EQ(f.key_b64().size(), 44u);
  auto first = file_bytes(f.file.path());
  ASSERT_TRUE(f.file.save({}).ok());
  // Key and contents are the same in both saves, so only a fresh nonce can make the files differ.
  EXPECT_NE(file_bytes(f.file.path()), first) << "the nonce was reused";
  EXPECT_TRUE(f.file.load()->empty());
}

TEST(VaultFile, PythonReadsOursAndWeReadPythons) {
  Fixture f;
  std::vector<Item> items = {login("Bank"), Item{"b2", "note", "Wi-Fi \xC3\xA9", "code 42", {}, "r2"}};
  ASSERT_TRUE(f.file.save(items).ok());
  auto plain = python_peer({"read", f.key_b64(), f.file.path().string()});
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  // The first check ties the decrypted text to the encoder. The literal after it pins the format
  // itself, so a change in the encoder cannot pass by changing both sides: member order, no
  // spaces, and é as its two UTF-8 bytes rather than an escape.
  EXPECT_EQ(*plain, encode_vault_items(items));
  EXPECT_EQ(*plain,
            R"([{"id":"a1","kind":"login","title":"Bank","notes":"","fields":{"password":"pw","username":"ana"},)"
            R"("revision":"r1"},{"id":"b2","kind":"note","title":"Wi-Fi é","notes":"code 42","fields":{},"revision":"r2"}])");

  // Valid JSON in a shape the encoder does not produce: white space around the values, members in
  // another order and an unknown member `extra`, which the load drops.
  const std::string theirs =
      " [ {\"revision\":\"r9\",\"fields\":{\"token\":\"t\"},\"notes\":\"\",\"title\":\"API\",\"kind\":\"apiToken\","
      "\"id\":\"c3\",\"extra\":1} ] \n";
  ASSERT_TRUE(python_peer({"write", f.key_b64(), f.file.path().string(), theirs}).ok());
  auto loaded = f.file.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((*loaded)[0], (Item{"c3", "apiToken", "API", "", {{"token", "t"}}, "r9"}));
}

TEST(VaultFile, DamagedFilesAreRefusedAndLeftAsTheyWere) {
  Fixture f;
  ASSERT_TRUE(f.file.save({login("Bank")}).ok());
  const std::string good = file_bytes(f.file.path());
  // Each case is a changed copy of one good file. Byte 0 is the version, bytes 1 to 12 the nonce,
  // the ciphertext starts at 13 and the last 16 bytes are the tag. Version and minimum length give
  // the format message; 20 bytes pass that check but leave 7 after the nonce, too few for a tag,
  // and so fail as an unlock.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"flipped tag", [&] { auto b = good; b.back() ^= 1; return b; }(),
       "Vault could not be unlocked. Existing items were not changed."},
      {"flipped ciphertext", [&] { auto b = good; b[20] ^= 0x40; return b; }(),
       "Vault could not be unlocked. Existing items were not changed."},
      {"flipped nonce", [&] { auto b = good; b[1] ^= 1; return b; }(),
       "Vault could not be unlocked. Existing items were not changed."},
      {"version 2", [&] { auto b = good; b[0] = 2; return b; }(), "Vault format is invalid."},
      {"12 bytes", good.substr(0, 12), "Vault format is invalid."},
      {"nonce without a tag", good.substr(0, 20), "Vault could not be unlocked. Existing items were not changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_bytes(f.file.path(), c.bytes);
    auto loaded = f.file.load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, c.message);
    // Refusing must not repair, truncate or remove the file.
    EXPECT_EQ(file_bytes(f.file.path()), c.bytes);
  }
  put_bytes(f.file.path(), good);
  // Both contents are sealed with the right key, so decryption succeeds and the refusal comes from
  // the data check: an object that repeats `id` and has no other member, then a second array after
  // the first.
  ASSERT_TRUE(python_peer({"write", f.key_b64(), f.file.path().string(), R"([{"id":"x","id":"y"}])"}).ok());
  EXPECT_EQ(f.file.load().error().message, "Vault data is invalid.");
  ASSERT_TRUE(python_peer({"write", f.key_b64(), f.file.path().string(), "[] []"}).ok());
  EXPECT_EQ(f.file.load().error().message, "Vault data is invalid.");
}

TEST(VaultFile, SizeLimitOfSixteenMebibytes) {
  Fixture f;
  Item big{"a", "note", "n", "", {}, "r"};
  // Everything in the file except the notes: the JSON of the item with empty notes, plus 29 bytes
  // for version, nonce and tag (1 + 12 + 16). An `x` needs no escaping, so each one adds exactly
  // one byte and the file lands on the limit.
  const std::size_t overhead = encode_vault_items({big}).size() + 29;
  big.notes.assign(kMaxVaultFileBytes - overhead, 'x');
  ASSERT_TRUE(f.file.save({big}).ok());
  EXPECT_EQ(fs::file_size(f.file.path()), kMaxVaultFileBytes);
  auto loaded = f.file.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ((*loaded)[0].notes.size(), big.notes.size());

  const std::string kept = file_bytes(f.file.path());
  // One more byte of notes makes the file one byte too large. The save refuses it and the earlier
  // file stays.
  big.notes.push_back('y');
  EXPECT_EQ(f.file.save({big}).error().message, "The vault is full.");
  EXPECT_EQ(file_bytes(f.file.path()), kept);

  // The load has a limit of its own: one byte over gives the size message, not the unlock message
  // that a damaged tag would give.
  put_bytes(f.file.path(), kept + "z");
  EXPECT_EQ(f.file.load().error().message, "Vault file is larger than Quonvelli can open.");
}

// A store that reads a preset entry but refuses every write.
class ReadOnlyStore final : public platform::CredentialStore {
 public:
  explicit ReadOnlyStore(std::string key) : key_(std::move(key)) {}
  // The entry name is ignored, so the key is found under whatever name is asked for.
  Result<std::optional<std::string>> read(std::string_view) override { return std::optional<std::string>(key_); }
  Result<void> write(std::string_view, std::string_view) override { return fail("read-only"); }
  Result<void> remove(std::string_view) override { return fail("read-only"); }

 private:
  std::string key_;
};

TEST(VaultFile, EarlierKeyFormIsReadAndStoredAgain) {
  const std::string raw_bytes = [] {
    std::string b(32, '\0');
    // The bytes run from 0x80 to 0xDD (128 + 31 * 3 = 221). UTF-8 text cannot begin with 0x80.
    for (int i = 0; i < 32; ++i) b[i] = static_cast<char>(0x80 + i * 3);  // not UTF-8
    return b;
  }();
  // Both keys are 32 raw bytes. The first is also made of base64 characters, but as base64 it
  // would decode to only 24 bytes, so it has to be recognised as a raw key.
  for (const std::string& earlier : {std::string("0123456789abcdefghijklmnopqrstuv"), raw_bytes}) {
    SCOPED_TRACE(earlier);
    Fixture f;
    ASSERT_TRUE(f.store->write(kMasterKeyEntry, earlier).ok());
    // No save has run in this fixture, so the folder the peer writes to does not exist yet.
    fs::create_directories(f.file.data_dir());
    ASSERT_TRUE(python_peer({"write", base64_encode(earlier), f.file.path().string(), "[]"}).ok());
    auto loaded = f.file.load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    // The load itself replaced the raw entry with its base64 form, without changing the key.
    EXPECT_EQ(f.key_b64(), base64_encode(earlier));

    // A store that cannot take the new form still opens the vault.
    auto read_only = std::make_shared<ReadOnlyStore>(earlier);
    VaultFile kept_as_it_is(settings::Credentials(read_only), f.file.data_dir());
    EXPECT_TRUE(kept_as_it_is.load().ok());
  }
}

TEST(VaultFile, KeyEntryFaults) {
  Fixture f;
  ASSERT_TRUE(f.file.save({login("Bank")}).ok());
  const std::string kept = file_bytes(f.file.path());
  // Well-formed base64, but of 16 bytes instead of 32.
  ASSERT_TRUE(f.store->write(kMasterKeyEntry, base64_encode(std::string(16, 'k'))).ok());
  EXPECT_EQ(f.file.load().error().message, "Vault key is invalid.");
  // A key of the right length followed by a newline is refused too; the text is not trimmed.
  ASSERT_TRUE(f.store->write(kMasterKeyEntry, base64_encode(std::string(32, 'k')) + "\n").ok());
  EXPECT_EQ(f.file.load().error().message, "Vault key is invalid.");
  ASSERT_TRUE(f.store->remove(kMasterKeyEntry).ok());
  EXPECT_EQ(f.file.load().error().message, "The vault key is missing. Existing items were not changed.");
  // With a vault file present, a save must not make a key as the first save does: the existing
  // items are sealed with the lost one, and replacing the file would destroy them.
  EXPECT_EQ(f.file.save({}).error().message, "The vault key is missing. Existing items were not changed.");
  EXPECT_FALSE(f.store->read(kMasterKeyEntry).value().has_value()) << "a new key was made";
  EXPECT_EQ(file_bytes(f.file.path()), kept);
  EXPECT_EQ(f.file.find("zz").error().message, "The vault key is missing. Existing items were not changed.");
}

// The program's own disk steps, recorded in the order they ran.
struct RecordingDisk final : VaultDisk {
  std::shared_ptr<const VaultDisk> real = system_vault_disk();
  mutable std::vector<std::string> steps;
  bool fail_rename = false;
  bool fail_write = false;
  bool write_flushed(const fs::path& p, std::string_view b) const override {
    // Only file names are recorded, so the expected steps do not depend on the temporary folder's
    // path.
    steps.push_back("write+flush " + p.filename().string());
    // The step is recorded even when it is made to fail, and a forced failure never reaches the
    // real disk.
    return !fail_write && real->write_flushed(p, b);
  }
  bool rename(const fs::path& a, const fs::path& b) const override {
    steps.push_back("rename " + a.filename().string() + " " + b.filename().string());
    return !fail_rename && real->rename(a, b);
  }
  void flush_folder(const fs::path& p) const override {
    steps.push_back("flush folder " + p.filename().string());
    real->flush_folder(p);
  }
  // The test keeps the record alive past the file.
  std::shared_ptr<const VaultDisk> disk() const { return {std::shared_ptr<void>(), this}; }
};

TEST(VaultFile, SaveFlushesBeforeAndAfterTheRenameAndFailuresKeepTheOldFile) {
  test::TempDir dir;
  auto store = platform::make_memory_credential_store();
  // Declared before the file, which gets a pointer that does not own it, so the record is
  // destroyed last.
  RecordingDisk rec;
  VaultFile file(settings::Credentials(std::shared_ptr<platform::CredentialStore>(std::move(store))),
                 dir.path() / "data", rec.disk());
  ASSERT_TRUE(file.save({login("Bank")}).ok());
  // The new contents are flushed under a temporary name before the rename puts them in place, so a
  // crash leaves the old file or the complete new one. Flushing the folder afterwards makes the
  // rename itself last.
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"write+flush vault.enc.tmp", "rename vault.enc.tmp vault.enc",
                                                 "flush folder data"}));
  const std::string kept = file_bytes(file.path());

  rec.fail_rename = true;
  EXPECT_EQ(file.save({}).error().message, "Could not replace the vault file.");
  EXPECT_EQ(file_bytes(file.path()), kept);
  rec.fail_rename = false;
  rec.fail_write = true;
  EXPECT_EQ(file.save({}).error().message, "Could not write the vault.");
  EXPECT_EQ(file_bytes(file.path()), kept);
  rec.fail_write = false;
  ASSERT_EQ(file.load()->size(), 1u);

  // A regular file stands where the parent folder should be, so the folder cannot be created,
  // whatever rights the test runs with.
  put_bytes(dir.path() / "blocker", "x");
  VaultFile blocked(settings::Credentials(platform::make_memory_credential_store()), dir.path() / "blocker" / "data");
  EXPECT_EQ(blocked.save({}).error().message, "Could not create the vault folder.");
}

// The run's one keyring is shared by every test: this one's entries carry a tag of their own.
class TaggedStore final : public platform::CredentialStore {
 public:
  // The store is held by reference and has to outlive this wrapper.
  TaggedStore(platform::CredentialStore& store, std::string tag) : store_(store), tag_(std::move(tag)) {}
  Result<std::optional<std::string>> read(std::string_view e) override { return store_.read(tag_ + std::string(e)); }
  Result<void> write(std::string_view e, std::string_view s) override { return store_.write(tag_ + std::string(e), s); }
  Result<void> remove(std::string_view e) override { return store_.remove(tag_ + std::string(e)); }

 private:
  platform::CredentialStore& store_;
  std::string tag_;
};

TEST(VaultFileSecretService, KeyAndItsEarlierRawFormThroughTheKeyring) {
  QV_REQUIRE_TEST_KEYRING();
  auto opened = platform::open_secret_service_store(std::chrono::seconds(10));
  ASSERT_TRUE(opened) << opened.error().message;
  // The random part keeps runs that use the same keyring out of each other's entries.
  auto tagged = std::make_shared<TaggedStore>(**opened, "vault-test-" + random_hex(6) + "-");
  test::TempDir dir;
  VaultFile file(settings::Credentials(tagged), dir.path() / "data");
  ASSERT_TRUE(file.save({login("Bank")}).ok());
  const std::string key_text = tagged->read(kMasterKeyEntry).value().value_or("");
  EXPECT_EQ(key_text.size(), 44u);
  EXPECT_EQ(file.load()->size(), 1u);

  // 32 bytes that are no text, as an earlier version stored them, come back byte for byte.
  std::string raw(32, '\0');
  // The bytes run from 0xFF down to 0xE0; 0xFF never occurs in UTF-8.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<char>(0xFF - i);
  ASSERT_TRUE(tagged->write(kMasterKeyEntry, raw).ok());
  // The file saved above is sealed with the replaced key, so the peer writes a new one under the
  // raw key.
  ASSERT_TRUE(python_peer({"write", base64_encode(raw), file.path().string(), "[]"}).ok());
  auto loaded = file.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(tagged->read(kMasterKeyEntry).value(), base64_encode(raw));
  // A keyring entry would outlast the temporary folder, so it is removed by hand.
  EXPECT_TRUE(tagged->remove(kMasterKeyEntry).ok());
}

}  // namespace
}  // namespace qv::vault
