/*
 * Computes SHA-256 through OpenSSL and returns lowercase hex, 64 characters, either in one call
 * over bytes in memory or incrementally: the constructor starts the digest, update() feeds it in
 * order and hex() finishes it.
 */
#include "app/platform/sha256.h"
#include "app/platform/sha256_stream.h"

#include <openssl/evp.h>

#include <openssl/sha.h>

namespace qv::platform {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // High nibble first, so the byte 0xA7 becomes "a7".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

// Finishes the context, so it is called once, after the last update(); OpenSSL takes no more data
// until a new init.
std::string Sha256Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, digest, &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace qv::platform
