#pragma once
// Base64 encodings (RFC 4648): the standard alphabet with "=" padding, for MIME parts, data
// URLs and Basic credentials, and the URL-safe alphabet without padding, for tokens and PKCE.

#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

}  // namespace qv
