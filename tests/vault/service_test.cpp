// The item operations of the program's vault: the 1,000-item bound (updates still allowed),
// the order of last saves, the gate before the write lock, and validation before any read.
#include "app/vault/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/platform/credentials.h"
#include "app/platform/session_lock.h"
#include "tests/support/temp_dir.h"

namespace qv::vault {
namespace {

struct NoPrompt final : platform::CredentialPrompt {
  platform::PromptAnswer ask(std::string_view, std::string_view, int) override { return {platform::kPromptCancelled, {}}; }
};

struct Fixture {
  test::TempDir dir;
  Vault vault{[this] {
    VaultParts parts;
    parts.credentials = settings::Credentials(platform::make_memory_credential_store());
    parts.data_dir = dir.path() / "data";
    parts.session = std::make_shared<platform::ScriptedSessionLock>();
    parts.prompt = std::make_shared<NoPrompt>();
    parts.check_account = [](std::string_view) { return platform::AccountCheck{1326, "x", std::nullopt}; };
    return parts;
  }()};
};

Item note(std::string title) { return Item{"", "note", std::move(title), "", {}, ""}; }

TEST(VaultService, ThousandItemsBoundAndOrderOfLastSave) {
  Fixture f;
  f.vault.unlock().mark_unlocked();
  std::vector<Item> many;
  for (int i = 0; i < 1000; ++i) many.push_back(Item{new_vault_item_id(), "note", "n" + std::to_string(i), "", {}, "r"});
  ASSERT_TRUE(f.vault.file().save(many).ok());
  EXPECT_EQ(f.vault.save(note("one more")).error().message, "The vault is full.");
  Item first = many.front();
  first.title = "renamed";
  auto updated = f.vault.save(first);
  ASSERT_TRUE(updated.ok()) << updated.error().message;
  auto list = f.vault.list();
  ASSERT_EQ(list->size(), 1000u);
  EXPECT_EQ(list->back().title, "renamed");
  EXPECT_EQ(list->front().title, "n1");
  ASSERT_TRUE(f.vault.remove(first.id).ok());
  EXPECT_TRUE(f.vault.save(note("fits again")).ok());
}

TEST(VaultService, LockedGateAndValidationBeforeTheFileIsRead) {
  Fixture f;
  for (auto message : {f.vault.list().error().message, f.vault.view("x").error().message,
                       f.vault.reveal("x", "password").error().message, f.vault.save(note("n")).error().message,
                       f.vault.remove("x").error().message})
    EXPECT_EQ(message, kVaultLocked);
  f.vault.unlock().mark_unlocked();
  std::filesystem::create_directories(f.dir.path() / "data");
  std::ofstream(f.vault.file().path(), std::ios::binary) << "damaged";
  EXPECT_EQ(f.vault.save(note(" ")).error().message, kChooseKindAndTitle);
  EXPECT_EQ(f.vault.save(note("fine")).error().message, "The vault key is missing. Existing items were not changed.");
}

}  // namespace
}  // namespace qv::vault
