/*
 * Computes SHA-256 based checksums with OpenSSL and returns them as hex text, 64 characters for
 * the 32 bytes of either function.
 */
#include "app/channels/common/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "app/core/random.h"

namespace qv::channels {

// Key and bytes are passed with their lengths, so embedded zero bytes count. The buffer fits the
// largest digest, and only the first `mac_len` bytes are used.
std::string hmac_sha256_hex(std::string_view key, std::string_view bytes) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), mac, &mac_len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::string sha256_hex_lower(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace qv::channels
