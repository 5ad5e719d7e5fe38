#pragma once
// Object keys that all share one `std::hash<std::string>` value, whatever seed the hash
// starts from: what a caller who knows the library's hash sends to make a hash table of its
// keys walk all of them on every lookup.
//
// libstdc++ hashes a text eight bytes at a time, each step h = (h ^ f(w)) * m with an odd m
// and an invertible f. Two words whose f differ in the top bit only leave h differing in the
// top bit only, and a second such pair puts it back; so two 16-byte pieces A and B whose
// words pair up that way leave every state as they found it alike, and all 2^n texts of n
// pieces, each A or B, hash alike. The pieces are ASCII, a few bytes of B control characters
// that JSON writes escaped.

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qv::test {

namespace colliding_detail {
inline constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
inline std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
inline std::uint64_t mix(std::uint64_t w) { return shift_mix(w * kMul) * kMul; }
inline std::uint64_t inverse_of_mul() {
  std::uint64_t inv = kMul;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) inv *= 2 - kMul * inv;
  return inv;
}
inline std::uint64_t unmix(std::uint64_t x) {
  static const std::uint64_t inv = inverse_of_mul();
  return shift_mix(x * inv) * inv;  // shift_mix by 47 is its own inverse
}
inline bool ascii(std::uint64_t w) { return (w & 0x8080808080808080ULL) == 0; }
// The bytes of `w` that JSON writes escaped.
inline int escaped(std::uint64_t w) {
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(w >> (8 * i));
    n += c < 0x20 || c == '"' || c == '\\';
  }
  return n;
}
inline std::string bytes_of(std::uint64_t w) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &w, 8);  // the hash loads its words little-endian, as this machine stores them
  return out;
}
// A printable word and its ASCII partner, which has a few bytes to escape at most (a partner
// is the word plus a fixed number, so some of its bytes mostly fall below the printable ones).
inline std::pair<std::string, std::string> word_pair(std::mt19937_64& random) {
  for (;;) {
    std::uint64_t a = 0;
    for (int i = 0; i < 8; ++i) a |= std::uint64_t(0x23 + random() % 0x5b) << (8 * i);
    if (escaped(a) > 0) continue;
    const std::uint64_t b = unmix(mix(a) ^ (std::uint64_t{1} << 63));
    if (ascii(b) && escaped(b) <= 2) return {bytes_of(a), bytes_of(b)};
  }
}
}  // namespace colliding_detail

// 2^`pieces` distinct keys of 16 * `pieces` bytes each, all of one `std::hash` value.
inline std::vector<std::string> colliding_keys(int pieces) {
  std::mt19937_64 random(20270102);
  auto [a1, b1] = colliding_detail::word_pair(random);
  auto [a2, b2] = colliding_detail::word_pair(random);
  const std::string piece[2] = {a1 + a2, b1 + b2};
  std::vector<std::string> keys;
  keys.reserve(std::size_t{1} << pieces);
  for (std::uint64_t n = 0; n < (std::uint64_t{1} << pieces); ++n) {
    std::string key;
    key.reserve(16 * static_cast<std::size_t>(pieces));
    for (int i = 0; i < pieces; ++i) key += piece[(n >> i) & 1];
    keys.push_back(std::move(key));
  }
  return keys;
}

// The object {"key":0,...} of those keys, as JSON text.
inline std::string colliding_object(int pieces) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "{";
  for (const auto& key : colliding_keys(pieces)) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (unsigned char c : key) {
      if (c < 0x20 || c == '"' || c == '\\') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "\":0";
  }
  return out + "}";
}

}  // namespace qv::test
