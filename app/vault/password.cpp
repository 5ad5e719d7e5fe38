/*
 * Turns a password into a salted PBKDF2 verifier kept in a credential entry, and tests typed
 * passwords against it. A check loads the verifier, applies the wait earned by earlier failures,
 * requires an unlocked desktop session, records the try as a failure, and only then derives and
 * compares. A right password clears the record and marks the shared `UnlockState` unlocked.
 * Storing and removing need that state unlocked beforehand, and both clear the record. Whether a
 * password is set and the failure record are cached, each behind its own lock.
 */
#include "app/vault/password.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "app/core/base64.h"
#include "app/core/json_repeats.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/platform/crypto.h"
#include "app/platform/wording.h"
#include "app/vault/unlock.h"

namespace qv::vault {

namespace {

constexpr std::string_view kAlgorithm = "pbkdf2-sha256";
constexpr std::size_t kMaxPasswordBytes = 1024;

// A 16-byte salt encodes to 24 characters ending in "==" and is kept as 22; a 32-byte key goes
// from 44 to 43.
std::string encode_unpadded(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Unpadded standard Base64 whose leftover bits are zero: the only form the verifier takes.
std::optional<std::string> decode_unpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = base64_decode(text);
  // Encoding the bytes again catches text that a lenient decode would let through: "QQ" and "QR"
  // both carry the byte 0x41, but only "QQ" comes back unchanged.
  if (!bytes || encode_unpadded(*bytes) != text) return std::nullopt;
  return bytes;
}

// Empty parts are kept, so "a$$b" gives three parts and "" gives one. The parts are views into
// `text`, which must outlive them.
std::vector<std::string_view> split_dollar(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find('$', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::optional<Verifier> parse_vault_verifier(std::string_view text) {
  auto parts = split_dollar(text);
  if (parts.size() != 4 || parts[0] != kAlgorithm) return std::nullopt;
  std::string_view count = parts[1];
  // `from_chars` takes no leading plus, so one is dropped here: "+600000" reads as 600000, while
  // "++600000" fails the digit test below.
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t iterations = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  // Text made only of digits can still overflow 64 bits, which shows up in `ec`.
  if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
  // The upper bound also keeps the narrowing to 32 bits at the end lossless.
  if (iterations < 1 || iterations > kMaxVerifierIterations) return std::nullopt;
  auto salt = decode_unpadded(parts[2]);
  auto key = decode_unpadded(parts[3]);
  // A longer salt is accepted, but the key must be exactly the 32 bytes that `check` derives.
  if (!salt || salt->size() < 16 || !key || key->size() != 32) return std::nullopt;
  return Verifier{static_cast<std::uint32_t>(iterations), std::move(*salt), std::move(*key)};
}

std::string vault_verifier_text(const Verifier& v) {
  return std::string(kAlgorithm) + "$" + std::to_string(v.iterations) + "$" + encode_unpadded(v.salt) + "$" +
         encode_unpadded(v.key);
}

std::optional<Attempts> parse_vault_attempts(std::string_view text) {
  auto parsed = parse_json_noting_repeats(text, "attempts");
  if (!parsed || parsed->repeated_member || !parsed->value.is_object()) return std::nullopt;
  const Json& o = parsed->value;
  auto failures = o.find("failures");
  auto last = o.find("last");
  // The unsigned test turns away negative and fractional numbers as well as strings, so both `get`
  // calls below read a value of the right kind.
  if (failures == o.end() || last == o.end() || !failures->is_number_unsigned() || !last->is_number_unsigned())
    return std::nullopt;
  const auto f = failures->get<std::uint64_t>();
  if (f > UINT32_MAX) return std::nullopt;
  return Attempts{static_cast<std::uint32_t>(f), last->get<std::uint64_t>()};
}

std::uint64_t vault_password_wait(std::uint32_t failures) {
  if (failures < 5) return 0;
  // Five failures wait 30 seconds, six 60, seven 120, nine 480; ten would give 960 and is cut to
  // 900. Capping the exponent keeps the shift within 64 bits for huge counts.
  const std::uint32_t exponent = std::min<std::uint32_t>(failures - 5, 16);
  return std::min<std::uint64_t>(30ULL << exponent, 900);
}

VaultPassword::VaultPassword(settings::Credentials credentials, UnlockState& unlock, Clock clock)
    : credentials_(std::move(credentials)), unlock_(unlock), clock_(std::move(clock)) {}

// An empty optional means no password is set, which callers must tell apart from a failed read.
// Each successful read also refreshes `set_`; a failed one leaves it as it was.
Result<std::optional<std::string>> VaultPassword::load_verifier() {
  auto entry = credentials_.entry(kVerifierEntry);
  if (!entry) return fail("Vault key store is unavailable.");
  auto stored = entry->read();
  if (!stored || (stored->has_value() && !is_valid_utf8(**stored)))
    return fail("The OS key store could not read the vault password.");
  MutexLock lock(set_mu_);
  set_ = stored->has_value();
  return std::move(*stored);
}

bool VaultPassword::is_set() {
  {
    // The lock ends with this block because `load_verifier` takes it again. A failed load answers
    // false without being cached, so the next call asks the store again.
    MutexLock lock(set_mu_);
    if (set_) return *set_;
  }
  auto verifier = load_verifier();
  return verifier && verifier->has_value();
}

Attempts VaultPassword::read_attempts() {
  // Held across the first read of the entry, so concurrent first callers share one load. Later
  // calls answer from the cache.
  MutexLock lock(attempts_mu_);
  if (!attempts_) {
    Attempts found;
    if (auto entry = credentials_.entry(kAttemptsEntry))
      if (auto stored = entry->read(); stored && stored->has_value())
        found = parse_vault_attempts(**stored).value_or(Attempts{});
    attempts_ = found;
  }
  return *attempts_;
}

Result<void> VaultPassword::save_attempts(Attempts attempts) {
  auto entry = credentials_.entry(kAttemptsEntry);
  if (!entry) return std::move(entry).error();
  if (attempts.failures == 0 && attempts.last == 0) return entry->remove();
  OrderedJson record = OrderedJson::object();
  record["failures"] = attempts.failures;
  record["last"] = attempts.last;
  return entry->write(record.dump());
}

void VaultPassword::write_attempts(Attempts attempts) {
  {
    MutexLock lock(attempts_mu_);
    attempts_ = attempts;
  }
  // The cache stays the truth for this run; a record left behind only makes a later run wait.
  if (auto saved = save_attempts(attempts); !saved)
    append_app_log(fmt::format("vault: the failed-password record could not be saved: {}", saved.error().message));
}

Result<void> VaultPassword::store(std::string_view password) {
  if (auto open = unlock_.require_unlocked(); !open) return open;
  // The lower limit counts characters and the upper one bytes: eight "é" pass here and take 16
  // bytes.
  if (code_point_count(password) < 8) return fail("Use at least 8 characters.");
  if (password.size() > kMaxPasswordBytes) return fail("That password is too long.");
  Verifier v;
  v.iterations = kVerifierIterations;
  // A fresh salt for each store gives the same password a different key every time.
  v.salt = platform::secure_random_bytes(16);
  auto key = platform::pbkdf2_sha256(password, v.salt, v.iterations, 32);
  if (!key) return std::move(key).error();
  v.key = std::move(*key);
  auto entry = credentials_.entry(kVerifierEntry);
  if (!entry) return fail("Vault key store is unavailable.");
  if (!entry->write(vault_verifier_text(v))) return fail("Could not save the vault password in the OS key store.");
  {
    MutexLock lock(set_mu_);
    set_ = true;
  }
  // Earlier failures were counted against the former password, so the new one starts with no wait.
  write_attempts({});
  return {};
}

Result<void> VaultPassword::check(std::string_view password) {
  // Held to the end, so a second check sees the failure this one recorded instead of starting from
  // the same count.
  MutexLock lock(check_mu_);
  auto stored = load_verifier();
  if (!stored) return std::move(stored).error();
  if (!stored->has_value()) return fail("No vault password is set.");
  const std::uint64_t now = clock_.now_ms() / 1000;
  const Attempts before = read_attempts();
  if (before.failures >= 5) {
    // A clock set back counts as no time passed, where a plain subtraction would wrap to a huge
    // number. With six failures and `last` 1000, a try at 1059 is refused and one at 1060 goes on.
    const std::uint64_t passed = now > before.last ? now - before.last : 0;
    if (passed < vault_password_wait(before.failures))
      return fail("Too many wrong passwords. Wait a moment, then try again.");
  }
  // Tested before the try is recorded, so a locked session costs no failure.
  if (unlock_.session_locked())
    return fail(fmt::format("Unlock {} first, then the vault.", platform::platform_wording().session_to_unlock));
  // The try counts as a failure until it proves right, and is examined only once that is
  // stored: a record the store refuses would otherwise be forgotten at the next start, and a
  // restart would then clear the wait.
  const Attempts tried{before.failures == UINT32_MAX ? before.failures : before.failures + 1, now};
  // `write_attempts` would only log a failed save, but here it must stop the check. The cache
  // follows once the entry holds the try.
  if (auto saved = save_attempts(tried); !saved) {
    append_app_log(fmt::format("vault: a password was not checked, its try could not be recorded: {}",
                               saved.error().message));
    return fail("Vault key store is unavailable.");
  }
  {
    MutexLock attempts_lock(attempts_mu_);
    attempts_ = tried;
  }
  bool right = false;
  // An overlong password skips the derivation, as `store` would never have accepted it. Like a
  // damaged verifier, it ends as a wrong password and stays counted.
  if (password.size() <= kMaxPasswordBytes) {
    if (auto v = parse_vault_verifier(**stored)) {
      auto derived = platform::pbkdf2_sha256(password, v->salt, v->iterations, 32);
      right = derived && platform::secure_equal(*derived, v->key);
      if (derived) platform::cleanse(*derived);
    }
  }
  if (!right) {
    // A new password or its removal during the derivation cleared the record; the try still counts.
    const Attempts again = read_attempts();
    // If the try was recorded as {3, T} and a `store` meanwhile left {0, 0}, this writes {1, T}.
    if (again.failures != tried.failures || again.last != tried.last)
      write_attempts({again.failures == UINT32_MAX ? again.failures : again.failures + 1, now});
    return fail("That password is not right.");
  }
  // Takes back the try recorded above together with the older failures.
  write_attempts({});
  unlock_.mark_unlocked();
  return {};
}

Result<void> VaultPassword::remove() {
  if (auto open = unlock_.require_unlocked(); !open) return open;
  auto entry = credentials_.entry(kVerifierEntry);
  if (!entry) return fail("Vault key store is unavailable.");
  // A failed removal returns before `set_` and the failure record change, so both still describe
  // the stored password.
  if (!entry->remove()) return fail("Could not remove the vault password.");
  {
    MutexLock lock(set_mu_);
    set_ = false;
  }
  write_attempts({});
  return {};
}

}  // namespace qv::vault
