#pragma once
// The Encrypt text WeChat and WeCom send for a message: 16 random bytes, the XML's length in
// four bytes, the XML and the receiver id, padded to 32 bytes and sealed with AES-256-CBC
// under the decoded EncodingAESKey (its first 16 bytes the IV), in base64.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/base64.h"

namespace qv::test {

inline std::string wx_seal(std::string_view key, std::string_view xml, std::string_view receiver) {
  std::string plain(16, 'r');
  const auto n = static_cast<std::uint32_t>(xml.size());
  for (int shift : {24, 16, 8, 0}) plain += static_cast<char>((n >> shift) & 0xFF);
  plain += xml;
  plain += receiver;
  const std::size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size(), '\0');
  int written = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
  EVP_CIPHER_CTX_free(ctx);
  return base64_encode(out);
}

}  // namespace qv::test
