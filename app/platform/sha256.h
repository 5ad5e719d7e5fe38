#pragma once
// SHA-256 digests as the stores and caches name things: lower-case hexadecimal.

#include <string>
#include <string_view>

namespace qv::platform {

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qv::platform
