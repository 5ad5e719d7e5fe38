#pragma once
// Base64 encodings (RFC 4648): the standard alphabet with "=" padding, for MIME parts, data
// URLs and Basic credentials, and the URL-safe alphabet without padding, for tokens and PKCE.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// The bytes of a text in the standard alphabet, with its "=" padding or without it; none for
// any other character or a length no encoding gives.
std::optional<std::string> base64_decode(std::string_view text);
// The same for the URL-safe alphabet, which is written without padding.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qv
