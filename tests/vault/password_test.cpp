// The vault password: its verifier checked against `openssl kdf`, the verifier's reading
// rules (the iteration count bounded), the store's rules, the growing waits kept across a
// restart, the checks that record no failure, and a record the store will not take.
#include "app/vault/password.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/core/base64.h"
#include "app/platform/credentials.h"
#include "app/platform/crypto.h"
#include "app/platform/process.h"
#include "app/platform/session_lock.h"
#include "app/vault/unlock.h"
#include "tests/support/flaky_store.h"
#include "tests/support/temp_dir.h"

namespace qv::vault {
namespace {

using namespace std::chrono_literals;

// These tests drive VaultPassword over an in-process store and a clock they move by hand. A check
// reads the verifier and the attempts record from the store, refuses while a wait is running,
// records the try as a failure, and only then compares; a right password removes the record and
// unlocks the vault. Since both records live in the store, a test can plant them directly or
// rebuild the object to act as a restart. The waits pass without any sleeping.
std::string unpadded(std::string_view bytes) {
  std::string t = base64_encode(bytes);
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

// A verifier written by hand with few rounds, so that wrong tries stay quick.
std::string quick_verifier(std::string_view password, std::uint32_t iterations = 1000) {
  // The salt is 16 bytes and the key 32, the sizes the reading rules accept. 1000 rounds replace
  // the 600000 that store() uses, as some tests make a dozen or more checks.
  Verifier v{iterations, std::string(16, 's'), {}};
  v.key = platform::pbkdf2_sha256(password, v.salt, iterations, 32).value();
  return vault_verifier_text(v);
}

struct Fixture {
  test::TempAppDirs dirs;
  std::shared_ptr<test::FlakyStore> flaky = std::make_shared<test::FlakyStore>();
  // The same object as flaky: the code under test sees the plain interface, while the tests switch
  // failures on through the other pointer.
  std::shared_ptr<platform::CredentialStore> store = flaky;
  settings::Credentials credentials{store};
  platform::ScriptedSessionLock session;
  UnlockState unlock{&session};
  std::uint64_t now_s = 1'800'000'000;
  // The clock gives milliseconds while the attempts record holds seconds, hence the factor. It
  // reads now_s on each call, so changing that field moves time for an object already built.
  Clock clock{[this] { return now_s * 1000; }};
  std::unique_ptr<VaultPassword> password = std::make_unique<VaultPassword>(credentials, unlock, clock);

  // Only what the object held in memory is lost. The store, the unlock state and the time carry
  // over.
  void restart() { password = std::make_unique<VaultPassword>(credentials, unlock, clock); }
  std::string check(std::string_view pw) {
    auto r = password->check(pw);
    return r ? "ok" : r.error().message;
  }
  // Reads the raw record from the store, which can differ from what read_attempts() reports for
  // the running object.
  std::optional<std::string> attempts() { return store->read(kAttemptsEntry).value(); }
};

std::string hex_of(std::string_view bytes) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte of 0x80 or more would give a negative
  // index after the shift.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(VaultPassword, StoredVerifierMatchesOpensslKdf) {
  Fixture f;
  f.unlock.mark_unlocked();
  ASSERT_TRUE(f.password->store("correct horse").ok());
  const std::string text = f.store->read(kVerifierEntry).value().value();
  // 13 for the label, 6 for the count, 22 for the 16-byte salt and 43 for the 32-byte key, both
  // unpadded, plus three separators make 87.
  ASSERT_EQ(text.size(), 87u) << text;
  auto v = parse_vault_verifier(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->iterations, 600000u);
  EXPECT_EQ(v->salt.size(), 16u);

  platform::SpawnOptions spawn;
  spawn.argv = {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:correct horse",
                "-kdfopt", "hexsalt:" + hex_of(v->salt), "-kdfopt", "iter:600000", "PBKDF2"};
  auto out = platform::run_process(std::move(spawn), "", 60s);
  ASSERT_TRUE(out.ok() && out->status.success());
  std::string hex;
  for (char c : out->out)
    if (c != ':' && c != '\n') hex += c;
  EXPECT_EQ(hex, hex_of(v->key));

  // store() needed an unlocked vault, so it is locked again here to show that the check itself
  // unlocks it.
  f.unlock.lock();
  EXPECT_EQ(f.check("correct horse"), "ok");
  EXPECT_TRUE(f.unlock.is_unlocked());
}

TEST(VaultPassword, VerifierReadingRules) {
  const std::string salt = unpadded(std::string(16, 's'));
  const std::string key = unpadded(std::string(32, 'k'));
  auto text = [&](std::string count, std::string s, std::string k) { return "pbkdf2-sha256$" + count + "$" + s + "$" + k; };
  struct Case {
    const char* name;
    std::string verifier;
    // Empty means the text must be refused. In the "leftover bits" row, 22 characters carry 132
    // bits for a 128-bit salt, so the last four must be zero; "t" is 45, binary 101101, and leaves
    // 1101. The salt may be longer than 16 bytes, but a 31-byte key is refused.
    std::optional<std::uint32_t> iterations;
  } cases[] = {
      {"as written", text("600000", salt, key), 600000},
      {"310000 by hand", text("310000", salt, key), 310000},
      {"one plus sign", text("+5", salt, key), 5},
      {"two plus signs", text("++5", salt, key), std::nullopt},
      {"zero rounds", text("0", salt, key), std::nullopt},
      {"ten million", text("10000000", salt, key), 10000000},
      {"past ten million", text("10000001", salt, key), std::nullopt},
      {"the largest count", text("4294967295", salt, key), std::nullopt},
      {"a trailing $", text("600000", salt, key) + "$", std::nullopt},
      {"another label", "pbkdf2-sha512$600000$" + salt + "$" + key, std::nullopt},
      {"padded salt", text("600000", salt + "==", key), std::nullopt},
      {"leftover bits", text("600000", salt.substr(0, 21) + "t", key), std::nullopt},
      {"15-byte salt", text("600000", unpadded(std::string(15, 's')), key), std::nullopt},
      {"longer salt", text("600000", unpadded(std::string(24, 's')), key), 600000},
      {"31-byte key", text("600000", salt, unpadded(std::string(31, 'k'))), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_vault_verifier(c.verifier);
    ASSERT_EQ(v.has_value(), c.iterations.has_value());
    if (v) {
      EXPECT_EQ(v->iterations, *c.iterations);
    }
  }
}

TEST(VaultPassword, TamperedIterationCountIsRefusedAtOnce) {
  Fixture f;
  // Two thousand million rounds is far beyond the ten million the reader accepts. The writer
  // applies no such bound, so the record can be planted through it.
  Verifier v{2000000000u, std::string(16, 's'), std::string(32, 'k')};
  ASSERT_TRUE(f.store->write(kVerifierEntry, vault_verifier_text(v)).ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.check("anything at all"), "That password is not right.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the check derived with the tampered count";
  // An unreadable verifier still costs a try, just as a wrong password does.
  EXPECT_EQ(f.attempts(), R"({"failures":1,"last":1800000000})");
}

TEST(VaultPassword, StoreRules) {
  Fixture f;
  // The lock is tested before the password's length: this one is long enough and is still refused.
  EXPECT_EQ(f.password->store("long enough").error().message, kVaultLocked);
  f.unlock.mark_unlocked();
  EXPECT_EQ(f.password->store("abcdefg").error().message, "Use at least 8 characters.");
  EXPECT_EQ(f.password->store(std::string(1025, 'a')).error().message, "That password is too long.");
  EXPECT_FALSE(f.password->is_set());
  EXPECT_TRUE(f.password->store("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9").ok());
  EXPECT_TRUE(f.password->is_set());
  ASSERT_TRUE(f.password->remove().ok());
  EXPECT_FALSE(f.password->is_set());
  EXPECT_FALSE(f.store->read(kVerifierEntry).value().has_value());
  // With no verifier stored the check has a message of its own, so a missing password is not
  // reported as a wrong one.
  EXPECT_EQ(f.check("whatever1"), "No vault password is set.");
  f.unlock.lock();
  EXPECT_EQ(f.password->remove().error().message, kVaultLocked);
}

TEST(VaultPassword, GrowingWaitsSurviveARestart) {
  Fixture f;
  ASSERT_TRUE(f.store->write(kVerifierEntry, quick_verifier("right password")).ok());
  // The clock stands still here, so these five also show that fewer than five failures bring no
  // wait.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.check("wrong password"), "That password is not right.");
  const std::uint64_t t = f.now_s;
  f.restart();
  // Five failures bring a wait of 30 seconds from the last one: second 29 is refused, even with
  // the right password, and second 30 is examined.
  f.now_s = t + 29;
  EXPECT_EQ(f.check("right password"), "Too many wrong passwords. Wait a moment, then try again.");
  f.now_s = t + 30;
  EXPECT_EQ(f.check("wrong password"), "That password is not right.");
  // The sixth failure, at t + 30, doubles the wait to 60 seconds and restarts it from that moment.
  f.now_s = t + 30 + 59;
  EXPECT_EQ(f.check("right password"), "Too many wrong passwords. Wait a moment, then try again.");
  f.now_s = t + 30 + 60;
  EXPECT_EQ(f.check(std::string(1025, 'r')), "That password is not right.") << "too long counts as wrong";
  // Five, one and one make seven; the two checks refused during a wait were not counted and did
  // not move the time.
  EXPECT_EQ(f.attempts(), R"({"failures":7,"last":1800000090})");
  // Seven failures mean 30 << 2, or 120 seconds.
  f.now_s += 120;
  EXPECT_EQ(f.check("right password"), "ok");
  EXPECT_FALSE(f.attempts().has_value());
  EXPECT_TRUE(f.unlock.is_unlocked());

  for (std::uint32_t failures : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 30u, 4294967295u}) {
    SCOPED_TRACE(failures);
    // Capping the shift at 16 keeps it defined for the largest count, where failures - 5 would
    // exceed the width of the type. Nine failures give 30 << 4 = 480, and ten give 960, which is
    // cut to 900.
    const std::uint64_t expected = failures < 5 ? 0 : std::min<std::uint64_t>(900, 30ULL << std::min(failures - 5, 16u));
    EXPECT_EQ(vault_password_wait(failures), expected);
  }
  EXPECT_EQ(vault_password_wait(10), 900u);
  EXPECT_EQ(vault_password_wait(9), 480u);
}

TEST(VaultPassword, CapOfNineHundredSecondsFromAStoredRecord) {
  Fixture f;
  ASSERT_TRUE(f.store->write(kVerifierEntry, quick_verifier("right password")).ok());
  // The keys are in another order and "x" is unknown, yet the record must still be read, or no
  // wait would apply.
  ASSERT_TRUE(f.store->write(kAttemptsEntry, R"({"last":1800000000,"x":true,"failures":40})").ok());
  f.now_s = 1'800'000'899;
  EXPECT_EQ(f.check("right password"), "Too many wrong passwords. Wait a moment, then try again.");
  f.now_s = 1'800'000'900;
  EXPECT_EQ(f.check("right password"), "ok");
}

TEST(VaultPassword, UnreadableRecordsAndChecksThatRecordNothing) {
  // In order: no time, a repeated key, a negative count, a count one past the 32-bit maximum, and
  // text that is not JSON.
  for (const char* record : {R"({"failures":9})", R"({"failures":9,"last":1,"failures":9})", R"({"failures":-1,"last":1})",
                             R"({"failures":4294967296,"last":1})", "not json"}) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(parse_vault_attempts(record).has_value());
  }
  Fixture f;
  ASSERT_TRUE(f.store->write(kAttemptsEntry, "not json").ok());
  ASSERT_TRUE(f.store->write(kVerifierEntry, quick_verifier("right password") + "$").ok());
  EXPECT_EQ(f.check("right password"), "That password is not right.") << "a verifier ending in $ is unreadable";
  // The unreadable attempts record counted as no failures, so this try was examined and replaced
  // it with a count of one.
  EXPECT_EQ(f.attempts(), R"({"failures":1,"last":1800000000})");
  f.session.set(true);
  EXPECT_EQ(f.check("right password"), "Unlock your Linux session first, then the vault.");
  // A locked session is refused before anything is recorded, so the count stays at one.
  EXPECT_EQ(f.attempts(), R"({"failures":1,"last":1800000000})");
}

// A try is examined only once its failure is recorded, so a record the store will not take
// cannot be cleared by a restart; a record that will not go after a right password is only
// logged, and a later run waits on it.
TEST(VaultPassword, ARecordTheStoreRefusesIsLoggedAndNoTryGoesUncounted) {
  Fixture f;
  ASSERT_TRUE(f.store->write(kVerifierEntry, quick_verifier("right password")).ok());
  // The right password must fail in the same way, because the record is written before the
  // password is compared.
  for (const char* password : {"wrong password", "right password"}) {
    SCOPED_TRACE(password);
    f.flaky->fail_writes = true;
    // Taken before the tries so that the search below finds only this round's lines, not those of
    // the round before.
    const std::size_t before = f.dirs.log_text().size();
    // Six tries are one more than would start a wait; the message never changes to the waiting
    // one, so none of them counted.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f.check(password), "Vault key store is unavailable.");
    EXPECT_FALSE(f.unlock.is_unlocked());
    EXPECT_NE(f.dirs.log_text().find("vault: a password was not checked, its try could not be recorded: "
                                     "The keyring is locked.",
                                     before),
              std::string::npos)
        << f.dirs.log_text();
    f.flaky->fail_writes = false;
    EXPECT_FALSE(f.attempts().has_value());
    EXPECT_EQ(f.password->read_attempts().failures, 0u) << "a try that was not examined is no failure";
    f.restart();
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.check("wrong password"), "That password is not right.");
  EXPECT_EQ(f.attempts(), R"({"failures":5,"last":1800000000})");
  // Lets the 30-second wait after five failures run out, so the next check is examined.
  f.now_s += 30;
  f.flaky->fail_removes = true;
  EXPECT_EQ(f.check("right password"), "ok");
  EXPECT_TRUE(f.unlock.is_unlocked());
  EXPECT_NE(f.dirs.log_text().find("vault: the failed-password record could not be saved: The keyring is locked."),
            std::string::npos)
      << f.dirs.log_text();
  EXPECT_EQ(f.password->read_attempts().failures, 0u) << "this run knows the try was right";
  // The try was recorded as the sixth failure before it was examined, and the failed removal left
  // it there. A restarted object would read it and wait 60 seconds from this time.
  EXPECT_EQ(f.attempts(), R"({"failures":6,"last":1800000030})");
}

}  // namespace
}  // namespace qv::vault
