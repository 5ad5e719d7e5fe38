#include "app/platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace qv::platform {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes)
    return fail("The encryption key or nonce has the wrong length.");
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The text is too large to encrypt.");
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kAesGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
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

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes || sealed.size() < kAesGcmTagBytes ||
      sealed.size() > static_cast<std::size_t>(INT32_MAX))
    return std::nullopt;
  const std::size_t n = sealed.size() - kAesGcmTagBytes;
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
  if (!opened) {
    cleanse(out);
    return std::nullopt;
  }
  return out;
}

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

bool secure_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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
