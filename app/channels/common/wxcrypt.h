#pragma once
// The message security WeChat Official Accounts and WeCom self-built apps share: the
// 43-character EncodingAESKey, the SHA-1 signature over token, timestamp, nonce (and the
// ciphertext), AES-256-CBC with 32-byte PKCS#7 blocks around a plaintext that carries its
// length and the receiving account, the flat XML of their bodies, and the seen list that
// keeps a platform's retry of a message from running a second turn.
//
// Thread safety: plain functions, apart from `wxcrypt_save_seen`, which holds one lock of
// the channel state for its whole read-and-write so two retries of one message get one true.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/store.h"
#include "app/core/result.h"

namespace qv::channels {

class ChannelsState;

inline constexpr std::string_view kBadEncodingAesKey =
    "The EncodingAESKey must be the 43 characters the console generated.";
inline constexpr std::size_t kWxSeenKept = 300;

// Exactly 43 base64 characters (trimmed), decoded with one "=" appended into 32 bytes.
Result<std::string> decode_encoding_aes_key(std::string_view text);

struct WxCrypto {
  std::string token;
  std::string key;  // 32 bytes; the first 16 are also the IV
  std::string receiver_id;
};
// The token, then the receiver id, then the key, each refused in that order.
Result<WxCrypto> wx_crypto_settings(std::string_view token, std::string_view aes_key, std::string_view receiver_id);

// SHA-1 of the texts sorted by bytes and joined, in lower-case hex.
std::string wx_signature(std::vector<std::string> parts);
// The received signature, trimmed and lower-cased, against the computed one in constant time.
bool wx_signature_matches(std::string_view received, std::string_view computed);

// AES-CBC of whole blocks (16- or 32-byte key); padding stays on.
Result<std::string> aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data);
// The data without its PKCS#7 padding for `block` bytes, or none when the padding is wrong.
std::optional<std::string> pkcs7_unpad(std::string_view data, std::size_t block);

// The message text of an encrypted callback once its signature, padding, length, receiver
// and UTF-8 all check; nothing of it otherwise.
Result<std::string> wx_decrypt(const WxCrypto& crypto, std::string_view msg_signature, std::string_view timestamp,
                               std::string_view nonce, std::string_view ciphertext);

// The text of the first child `name` of the document's <xml> root (CDATA kept as it is,
// otherwise the five entities decoded), or none.
std::optional<std::string> wx_xml_parse(std::string_view xml, std::string_view name);

// True when `key` is new for the connection (it is then kept among the newest 300 of the
// state's "seen"), false when it was seen before.
Result<bool> wxcrypt_save_seen(const ChannelsState& channels, std::string_view connection_id, std::string_view key);

}  // namespace qv::channels
