#pragma once
// Helpers of the sign-in code: PKCE values, states, ID tokens and key sets. Base64url itself
// is qv's own (app/core/base64.h).

#include <optional>
#include <string>
#include <string_view>

#include "app/core/base64.h"

namespace qv::providers {

// Strict: the URL-safe alphabet only, no padding, and no stray bits in the last character.
using qv::base64url_decode;
// 32 random bytes as base64url (43 characters).
std::string random_url_token();
// SHA-256 of `bytes`, as raw bytes.
std::string sha256_bytes(std::string_view bytes);

}  // namespace qv::providers
