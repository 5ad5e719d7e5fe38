#pragma once
// The ciphers the vault keeps its secrets with: AES-256-GCM sealing, PBKDF2-HMAC-SHA256,
// comparison in constant time, wiping of buffers and the system's random bytes. Linux:
// OpenSSL 3's libcrypto (loaded at first use, see linux/openssl.h).
//
// Thread safety: every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::platform {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// The ciphertext of `plaintext` with its 16-byte tag appended, under a 32-byte key and a
// 12-byte nonce, with empty associated data.
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext);

// The plaintext of ciphertext-and-tag, or none when the tag does not check (wrong key,
// damaged bytes, fewer than 16 bytes). No byte of an unchecked plaintext is given out.
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);

// `length` bytes of PBKDF2-HMAC-SHA256; a failure of the library is an error.
Result<std::string> pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                                  std::size_t length);

// AES-CBC over whole 16-byte blocks with a 16- or 32-byte key and a 16-byte IV; no padding is
// added or removed. Lengths are the caller's to check: wrong ones are an error here.
Result<std::string> aes_cbc_decrypt_blocks(std::string_view key, std::string_view iv, std::string_view data);
Result<std::string> aes_cbc_encrypt_blocks(std::string_view key, std::string_view iv, std::string_view data);

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits (callback signatures only).
std::string sha1_hex(std::string_view bytes);

// Whether both byte strings are equal; for equal lengths in time independent of the bytes.
bool secure_equal(std::string_view a, std::string_view b);

// Overwrites the buffer with zeros in a way the compiler keeps, then empties it.
void cleanse(std::string& secret);

// `n` bytes from the cryptographic random generator.
std::string secure_random_bytes(std::size_t n);

}  // namespace qv::platform
