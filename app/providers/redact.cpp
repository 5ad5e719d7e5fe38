// Secret redaction: key blocks first, then word by word.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/core/utf8.h"
#include "app/providers/redact.h"

namespace qv::providers {

namespace {

// Masks secrets in two passes. Whole key blocks go first, because they span many words; then the
// text is cut at Unicode white space and each word is judged alone, with the white space copied
// through unchanged. redact_provider_text removes the request's own key before both passes. These
// prefixes are matched with their exact case.
constexpr std::string_view kKeyPrefixes[] = {"sk-", "sk_", "ghp_", "gho_", "xoxb-", "xoxp-", "glpat-", "hf_", "AIza", "AKIA"};

void redact_key_blocks(std::string& s) {
  std::size_t from = 0;
  for (;;) {
    auto open = s.find("-----BEGIN", from);
    if (open == std::string::npos) return;
    auto close = s.find("-----END", open);
    if (close == std::string::npos) return;
    // The offset skips the 8 characters of "-----END", so this finds the dashes that close that
    // line; the 5 added below takes them into the replaced range.
    auto tail = s.find("-----", close + 8);
    if (tail == std::string::npos) return;
    constexpr std::string_view kMark = "[redacted private key]";
    s.replace(open, tail + 5 - open, kMark);
    // Resumes after the mark, so further blocks in the same text are found too.
    from = open + kMark.size();
  }
}

bool is_strip_char(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == '[' || c == ']' || c == ',' || c == ':' || c == ';';
}

bool core_is_secret(std::string_view core) {
  if (core.empty()) return false;
  // An '@' with a dot anywhere after it counts as an e-mail address.
  if (auto at = core.find('@'); at != std::string_view::npos && core.substr(at + 1).find('.') != std::string_view::npos)
    return true;
  // Signed tokens have three parts, hence exactly two dots.
  if (core.substr(0, 3) == "eyJ") {
    std::size_t dots = 0;
    for (char c : core) dots += c == '.';
    if (dots == 2) return true;
  }
  for (auto p : kKeyPrefixes)
    if (core.substr(0, p.size()) == p) return true;
  std::string lower(core);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view scheme : {"postgres://", "postgresql://", "mysql://", "mongodb://", "redis://", "amqp://"})
    if (std::string_view(lower).substr(0, scheme.size()) == scheme && lower.find('@') != std::string::npos) return true;
  std::size_t digits = 0;
  bool separator = false, only_phone = true;
  for (char c : core) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '(' || c == ')' || c == '-' || c == '.') separator = true;
    else if (c != '+' && c != ' ') only_phone = false;
  }
  // "555-1234" is masked, while "5551234" has no separator and passes as a plain number.
  return digits >= 7 && separator && only_phone;
}

// Judges the word without its outer punctuation, then puts that back: "(sk-abc)," becomes
// "([redacted]),".
std::string redact_word(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e && is_strip_char(word[b])) ++b;
  while (e > b && is_strip_char(word[e - 1])) --e;
  std::string_view core = word.substr(b, e - b);
  if (!core_is_secret(core)) return std::string(word);
  std::string out(word.substr(0, b));
  out += "[redacted]";
  out += word.substr(e);
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string s(text);
  redact_key_blocks(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, word_start = 0;
  // Taken after the key blocks are replaced, since that edit may move the string's buffer.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  while (i < s.size()) {
    auto pos = static_cast<int32_t>(i);
    UChar32 c;
    // Advances `pos` past one whole character. Malformed bytes give a negative `c` and stay part
    // of the word.
    U8_NEXT(bytes, pos, len, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      out += redact_word(std::string_view(s).substr(word_start, i - word_start));
      out.append(s, i, static_cast<std::size_t>(pos) - i);
      word_start = static_cast<std::size_t>(pos);
    }
    i = static_cast<std::size_t>(pos);
  }
  // The last word has no white space after it to trigger the loop's flush.
  out += redact_word(std::string_view(s).substr(word_start));
  return out;
}

std::string redact_provider_text(std::string_view text, std::string_view key) {
  constexpr std::size_t kShortestKey = 8;
  constexpr std::string_view kMark = "[redacted]";
  std::string s(text);
  // A very short key would also match ordinary text, and an empty one would match at every
  // position.
  if (key.size() >= kShortestKey)
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + kMark.size())) s.replace(at, key.size(), kMark);
  return redact_secrets(s);
}

}  // namespace qv::providers
