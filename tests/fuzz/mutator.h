#pragma once
// Bounded random input for the parsers of outside text: a fixed seed, a fixed number of
// rounds, each input a valid sample with a few random edits (bytes flipped, cut, repeated,
// the format's own tokens spliced in, long runs of nesting). Every run sees the same inputs,
// so a finding is a failing test that stays failing.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed, std::vector<std::string> tokens = {}) : rng_(seed), tokens_(std::move(tokens)) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(unsigned percent) { return below(100) < percent; }

  // One to four edits of `sample`.
  std::string mutate(std::string_view sample) {
    std::string s(sample);
    for (std::size_t edits = 1 + below(4); edits > 0; --edits) edit(s);
    return s;
  }

  // `text` cut into pieces of random sizes (for readers fed chunk by chunk).
  std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      std::size_t n = std::min(text.size(), 1 + below(chance(20) ? text.size() : 16));
      out.push_back(text.substr(0, n));
      text.remove_prefix(n);
    }
    return out;
  }

 private:
  void edit(std::string& s) {
    const std::size_t at = below(s.size() + 1);
    switch (below(8)) {
      case 0:
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1: s.insert(at, 1, static_cast<char>(below(256))); break;
      case 2:
        if (!s.empty()) s.erase(at == s.size() ? at - 1 : at, 1 + below(std::min<std::size_t>(s.size() - at + 1, 32)));
        break;
      case 3:
        if (at < s.size()) s.insert(at, s.substr(at, 1 + below(std::min<std::size_t>(s.size() - at, 64))));
        break;
      case 4: s.resize(at); break;
      case 5: {
        static constexpr std::string_view kOpen[] = {"[", "{\"a\":", "[{\"a\":"};
        auto open = kOpen[below(3)];
        std::size_t levels = chance(30) ? 400 + below(800) : 1 + below(40);
        std::string run;
        for (std::size_t i = 0; i < levels; ++i) run += open;
        s.insert(at, run);
        break;
      }
      default:
        if (!tokens_.empty()) s.insert(at, tokens_[below(tokens_.size())]);
        break;
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> tokens_;
};

// Tokens of JSON text, for splicing.
inline std::vector<std::string> json_tokens() {
  return {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\u0000", "null", "true", "-",
          "1e999", "-0", "0.5", "18446744073709551616", "\"\":", "\xff", "\xc3", "\xed\xa0\x80", " ", "\n"};
}

}  // namespace qv::fuzz
