#include "app/channels/common/wxcrypt.h"

#include <array>
#include <memory>

#include "app/core/utf8.h"

namespace qv::channels {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> decode_encoding_aes_key(std::string_view text) {
  const std::string key = trim(text);
  if (key.size() != 43) return fail(std::string(kBadEncodingAesKey));
  // 43 characters carry 258 bits: the 32 bytes, then two bits the padding drops.
  auto bytes = std::make_unique<std::array<char, 32>>();
  std::size_t filled = 0;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : key) {
    const int value = base64_value(c);
    if (value < 0) return fail(std::string(kBadEncodingAesKey));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      (*bytes)[filled++] = static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return std::string(bytes->data(), bytes->size());
}

Result<WxCrypto> wx_crypto_settings(std::string_view token, std::string_view aes_key, std::string_view receiver_id) {
  WxCrypto crypto{trim(token), {}, trim(receiver_id)};
  if (crypto.token.empty()) return fail("Enter the Token.");
  if (crypto.receiver_id.empty()) return fail("Enter the account ID.");
  auto key = decode_encoding_aes_key(aes_key);
  if (!key) return std::move(key).error();
  crypto.key = std::move(*key);
  return crypto;
}

}  // namespace qv::channels
