#pragma once
// The HMAC and digest texts that signed inbound calls and relay frames are checked with.
//
// Thread safety: plain functions.

#include <string>
#include <string_view>

namespace qv::channels {

// Lower-case hex of HMAC-SHA256 of `bytes` keyed with `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view bytes);
// Lower-case hex of SHA-256.
std::string sha256_hex_lower(std::string_view bytes);

}  // namespace qv::channels
