// The item operations of the program's vault: the 1,000-item bound (updates still allowed),
// the order of last saves, the gate before the write lock, and validation before any read.
#include "app/vault/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/platform/credentials.h"
#include "app/platform/session_lock.h"
#include "tests/support/temp_dir.h"
#include "tests/vault/vault_parts.h"

namespace qv::vault {
namespace {

// The clock lambda captures `this`, so a Fixture has to stay where it was built. `dir` and `now`
// are declared before `vault` because the vault's initializer uses the folder at once and the
// clock reads `now`; members are also destroyed in reverse, so the folder outlives the vault.
struct Fixture {
  test::TempDir dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  Vault vault{test_vault_parts(dir.path(), [this] { return now; })};
};

// The empty id makes `save` treat the item as new; an item that carries a stored id replaces that
// one.
Item note(std::string title) { return Item{"", "note", std::move(title), "", {}, ""}; }

TEST(VaultService, ThousandItemsBoundAndOrderOfLastSave) {
  Fixture f;
  f.vault.unlock().mark_unlocked();
  std::vector<Item> many;
  for (int i = 0; i < 1000; ++i) many.push_back(Item{new_vault_item_id(), "note", "n" + std::to_string(i), "", {}, "r"});
  // Writes the whole list through the file in one step, so the vault stands exactly at its bound
  // before `Vault::save` is tried.
  ASSERT_TRUE(f.vault.file().save(many).ok());
  EXPECT_EQ(f.vault.save(note("one more")).error().message, "The vault is full.");
  // The copy keeps the id of "n0", so saving it replaces an item and the count stays at 1,000.
  Item first = many.front();
  first.title = "renamed";
  auto updated = f.vault.save(first);
  ASSERT_TRUE(updated.ok()) << updated.error().message;
  auto list = f.vault.list();
  ASSERT_EQ(list->size(), 1000u);
  // The list runs from the oldest save to the newest: "n0" leaves the front and returns at the
  // back as "renamed", which makes "n1" the first.
  EXPECT_EQ(list->back().title, "renamed");
  EXPECT_EQ(list->front().title, "n1");
  // 1,000 less one leaves room for exactly one new item.
  ASSERT_TRUE(f.vault.remove(first.id).ok());
  EXPECT_TRUE(f.vault.save(note("fits again")).ok());
}

TEST(VaultService, LockedGateAndValidationBeforeTheFileIsRead) {
  Fixture f;
  // No item "x" exists, yet each call reports the lock and not a missing item, so the gate comes
  // before the lookup.
  for (auto message : {f.vault.list().error().message, f.vault.view("x").error().message,
                       f.vault.reveal("x", "password").error().message, f.vault.save(note("n")).error().message,
                       f.vault.remove("x").error().message})
    EXPECT_EQ(message, kVaultLocked);
  f.vault.unlock().mark_unlocked();
  // An ofstream creates no folders, and nothing has been saved in this fixture yet.
  std::filesystem::create_directories(f.dir.path() / "data");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next save.
  std::ofstream(f.vault.file().path(), std::ios::binary) << "damaged";
  // A blank title is refused with the validation message although the file is damaged; the valid
  // title below gets as far as the stored data and fails there.
  EXPECT_EQ(f.vault.save(note(" ")).error().message, kChooseKindAndTitle);
  EXPECT_EQ(f.vault.save(note("fine")).error().message, "The vault key is missing. Existing items were not changed.");
}

TEST(VaultChatGrants, OneUseWithinThreeHundredSecondsForOneCompanion) {
  Fixture f;
  EXPECT_EQ(f.vault.prepare_chat("x", "c1", "openai", false).error().message, kVaultLocked);
  f.vault.unlock().mark_unlocked();
  EXPECT_EQ(f.vault.prepare_chat("missing", "c1", "openai", false).error().message, kItemNotFound);
  Item login{"", "login", "Bank", "pin is 4321",
             {{"username", "ana"}, {"password", "pw"}, {"totp", "otp"}, {"website", "https://b.test"}}, ""};
  auto saved = f.vault.save(login);
  ASSERT_TRUE(saved.ok());
  const std::string id = saved->id;
  auto grant = [&](bool secrets) { return f.vault.prepare_chat(id, "c1", "openai", secrets).value(); };
  // Folds both outcomes into one string, the item's JSON or the error message, so a single
  // comparison covers either.
  auto redeem = [&](const std::string& token, std::string companion = "c1", std::string provider = "openai",
                    std::optional<std::string> mentioned = std::nullopt) {
    auto r = f.vault.item_for_chat(token, companion, provider, mentioned);
    return r ? *r : r.error().message;
  };

  const std::string plain = grant(false);
  EXPECT_EQ(plain.size(), 32u);
  // Without secrets the password and the one-time code are left out and the notes are emptied,
  // since notes can hold a secret such as the PIN here.
  EXPECT_EQ(redeem(plain), R"({"kind":"login","title":"Bank","fields":{"username":"ana","website":"https://b.test"},"notes":""})");
  EXPECT_EQ(redeem(plain), kSharingExpired) << "used twice";
  EXPECT_EQ(redeem(grant(true)),
            R"({"kind":"login","title":"Bank","fields":{"password":"pw","totp":"otp","username":"ana",)"
            R"("website":"https://b.test"},"notes":"pin is 4321"})");

  struct Case {
    const char* name;
    std::string companion, provider;
    std::optional<std::string> mentioned;
  } changed[] = {{"another companion", "c2", "openai", std::nullopt},
                 {"another provider", "c1", "anthropic", std::nullopt},
                 {"another mentioned item", "c1", "openai", std::string("other-id")}};
  // Each case differs from the grant in one value. The second redeem uses the right values, so its
  // "expired" answer can come only from the first attempt.
  for (const auto& c : changed) {
    SCOPED_TRACE(c.name);
    const std::string token = grant(false);
    EXPECT_EQ(redeem(token, c.companion, c.provider, c.mentioned), kSharingChanged);
    EXPECT_EQ(redeem(token), kSharingExpired) << "the failed check used the grant up";
  }
  EXPECT_NE(redeem(grant(false), "c1", "openai", id), kSharingChanged) << "the granted item itself may be mentioned";

  // `late` is made at 0 s and `kept` at 299.999 s. One more millisecond makes `late` exactly 300 s
  // old, which already counts as expired, while `kept` is 1 ms old.
  const std::string late = grant(false);
  f.now += std::chrono::milliseconds(299999);
  const std::string kept = grant(false);
  f.now += std::chrono::milliseconds(1);
  EXPECT_EQ(redeem(late), kSharingExpired) << "at 300 s";

  // Locked: refused, and the grant waits for the unlock.
  f.vault.unlock().lock();
  EXPECT_EQ(redeem(kept), kVaultLocked);
  f.vault.unlock().mark_unlocked();
  EXPECT_NE(redeem(kept).find("\"kind\":\"login\""), std::string::npos);

  // The grant outlives its item: the item is looked up when the grant is redeemed, so the answer
  // is "not found" and not "expired".
  const std::string gone = grant(false);
  ASSERT_TRUE(f.vault.remove(id).ok());
  EXPECT_EQ(redeem(gone), kItemNotFound);
}

}  // namespace
}  // namespace qv::vault
