/*
 * Wraps OpenSSL for AES-GCM, AES-CBC, SHA-1, PBKDF2, constant-time comparison, wiping and random
 * bytes. The functions share no state: a cipher call makes its own context, which is freed on
 * every way out. Lengths are checked before they are narrowed to the `int` that the cipher calls
 * take. Bad input and library failures come back as a failed result or an empty optional, while a
 * failing random generator throws.
 */
#include "app/platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace qv::platform {

namespace {

// Lets the cipher functions return early from any step without leaking the context.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Returns the ciphertext with the tag appended, the layout `aes256gcm_open` expects. The nonce is
// not part of the output, so the caller has to keep it, and must never use one nonce twice under
// the same key.
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes)
    return fail("The encryption key or nonce has the wrong length.");
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The text is too large to encrypt.");
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kAesGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length must be set before
  // the nonce is handed over. The tag exists only after the final call. GCM output is as long as
  // its input, so the tag starts at `plaintext.size()`.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &written, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          o + plaintext.size()) != 1)
    return fail("The encryption failed.");
  return out;
}

// Gives the same empty answer for wrong lengths, a wrong key and altered data. Input of exactly
// the tag's size is valid and opens to an empty string.
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes || sealed.size() < kAesGcmTagBytes ||
      sealed.size() > static_cast<std::size_t>(INT32_MAX))
    return std::nullopt;
  const std::size_t n = sealed.size() - kAesGcmTagBytes;
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), o, &written, bytes(sealed), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), o + written, &tail) == 1;
  // Decryption has already written plaintext to `out` before the final call checks the tag, so
  // unverified text is wiped, not returned.
  if (!opened) {
    cleanse(out);
    return std::nullopt;
  }
  return out;
}

namespace {

// Works on whole blocks without padding, so the caller adds or strips it. CBC carries no tag: a
// wrong key yields garbage, not an error.
Result<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data) {
  if ((key.size() != 16 && key.size() != 32) || iv.size() != 16 || data.size() % 16 != 0 ||
      data.size() > static_cast<std::size_t>(INT32_MAX))
    return fail("The AES key, IV or data has the wrong length.");
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  Cipher ctx(EVP_CIPHER_CTX_new());
  // The spare block is room the library may ask for; the resize below drops it. With 32 bytes in,
  // the buffer is 48 and the result 32.
  std::string out(data.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
  const bool done =
      ctx &&
      (encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv))
               : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv))) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      (encrypt ? EVP_EncryptUpdate(ctx.get(), o, &written, bytes(data), static_cast<int>(data.size()))
               : EVP_DecryptUpdate(ctx.get(), o, &written, bytes(data), static_cast<int>(data.size()))) == 1 &&
      (encrypt ? EVP_EncryptFinal_ex(ctx.get(), o + written, &tail) : EVP_DecryptFinal_ex(ctx.get(), o + written, &tail)) == 1;
  if (!done) {
    cleanse(out);
    return fail("The AES library failed.");
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

Result<std::string> aes_cbc_decrypt_blocks(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(false, key, iv, data);
}

Result<std::string> aes_cbc_encrypt_blocks(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(true, key, iv, data);
}

// Writes the high half of each byte first, so 0x3c becomes "3c" and the 20-byte digest gives 40
// lowercase characters.
std::string sha1_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// The same password, salt, iteration count and length give the same key, so a caller must keep the
// last three to derive it again.
Result<std::string> pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                                  std::size_t length) {
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT32_MAX) ||
      password.size() > static_cast<std::size_t>(INT32_MAX) || salt.size() > static_cast<std::size_t>(INT32_MAX))
    return fail("The key derivation was given values out of range.");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    return fail("The key derivation failed.");
  return out;
}

// The time taken does not show where the contents differ, but unequal lengths return at once. Two
// empty views are equal.
bool secure_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Wipes before clearing, since `clear` would set the size to zero and leave the old bytes in
// memory. OPENSSL_cleanse is not optimised away as a plain memset could be.
void cleanse(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("The system random generator did not answer.");
  return out;
}

}  // namespace qv::platform
