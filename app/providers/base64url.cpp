#include "app/providers/base64url.h"

#include <openssl/sha.h>

#include "app/core/base64.h"
#include "app/core/random.h"

namespace qv::providers {

std::string random_url_token() { return base64url_encode(random_bytes(32)); }

std::string sha256_bytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace qv::providers
