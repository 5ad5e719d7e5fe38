#pragma once
// The message-security settings WeChat Official Accounts and WeCom self-built apps share:
// the 43-character EncodingAESKey and the token a callback is signed with.
//
// Thread safety: plain functions.

#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kBadEncodingAesKey =
    "The EncodingAESKey must be the 43 characters the console generated.";

// Exactly 43 base64 characters (trimmed), decoded with one "=" appended into 32 bytes.
Result<std::string> decode_encoding_aes_key(std::string_view text);

struct WxCrypto {
  std::string token;
  std::string key;  // 32 bytes; the first 16 are also the IV
  std::string receiver_id;
};
// The token, then the receiver id, then the key, each refused in that order.
Result<WxCrypto> wx_crypto_settings(std::string_view token, std::string_view aes_key, std::string_view receiver_id);

}  // namespace qv::channels
