#pragma once
// Base64url decoding (RFC 4648 section 5, no padding) for the sign-in code: PKCE values,
// states, ID tokens and key sets; the encoder is qv::base64url_encode.

#include <optional>
#include <string>
#include <string_view>

namespace qv::providers {

// Strict: the URL-safe alphabet only, no padding, and no stray bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);
// 32 random bytes as base64url (43 characters).
std::string random_url_token();
// SHA-256 of `bytes`, as raw bytes.
std::string sha256_bytes(std::string_view bytes);

}  // namespace qv::providers
