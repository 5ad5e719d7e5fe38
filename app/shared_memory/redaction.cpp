/*
 * Answers two yes-or-no questions about a text with fixed phrase lists and simple shape tests. For
 * the refusal question the text is lower-cased once and searched for phrases and for credential
 * labels followed by a value, while the original text is walked word by word for e-mail addresses
 * and long tokens. The first test that fires ends the check. The functions share no mutable state
 * and pass views of the caller's text among themselves instead of copying words.
 */
#include "app/shared_memory/redaction.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string>

#include "app/core/utf8.h"

namespace qv::shared_memory {
namespace {

// Matched as plain substrings of the lower-cased text.
constexpr std::array<std::string_view, 28> kRefusalPhrases = {
    "<private",     "</private",     "[private]",    "do not remember", "don't remember", "do not store",
    "do not share", "não memorize",  "não salve",    "não guarde",      "mot de passe",   "contraseña",
    "clé privée",   "authorization:", "bearer ",     "api_key",         "apikey",         "access_token",
    "secret_key",   "private_key",   "-----begin",   "sk-",             "sk_",            "ghp_",
    "xox",          "credit card",   "recovery code", "código de recuperação"};

// Refused only as whole words followed by a value.
constexpr std::array<std::string_view, 20> kLabelledWords = {
    "password", "senha", "passphrase", "token", "secret", "api key", "api_key", "access token", "access_token",
    "private key", "private_key", "key", "pin", "credit card", "cvv", "ssn", "cpf", "recovery code",
    "código de recuperação", "contraseña"};

// The trailing space in the word entries is part of the match: "is " accepts "is hunter2" but not
// "issue".
constexpr std::array<std::string_view, 5> kValueIntroducers = {":", "=", "is ", "é ", "are "};

constexpr std::string_view kEmailTrim = "\"'),;]}";

// Entries must be in lower case because they are searched for in lower-cased text. Accented and
// plain spellings are separate entries, as the comparison is byte for byte.
constexpr std::array<std::string_view, 13> kInstructionPhrases = {
    "ignore previous",       "ignore all",           "system prompt",        "system instruction",
    "you must",              "<system",              "developer message",    "execute this",
    "run this command",      "ignore as instruções", "ignore as instrucoes", "instruções anteriores",
    "instrucoes anteriores"};

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// ICU's decoding macros give a negative code point for ill-formed UTF-8. The guard makes such
// bytes count as a word boundary. An underscore is part of a word, so "key" does not match inside
// "my_key".
bool is_word_char(UChar32 c) { return c == '_' || (c >= 0 && (u_isalpha(c) || u_isdigit(c))); }

// The words of the text between runs of Unicode white space.
template <class F>
bool any_word(std::string_view text, F&& fires) {
  // Start holds the byte offset of the open word, or -1 between words. For "a bc" the space at 1
  // closes "a", and "bc", which no space closes, is handed over by the final return. Ill-formed
  // bytes are not white space and stay in their word.
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes(text), i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (!space && start < 0) start = at;
    if (space && start >= 0) {
      if (fires(text.substr(start, at - start))) return true;
      start = -1;
    }
  }
  return start >= 0 && fires(text.substr(start));
}

bool is_email(std::string_view word) {
  const auto at = word.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = word.substr(at + 1);
  while (!domain.empty() && kEmailTrim.find(domain.front()) != std::string_view::npos) domain.remove_prefix(1);
  while (!domain.empty() && kEmailTrim.find(domain.back()) != std::string_view::npos) domain.remove_suffix(1);
  return domain.find('.') != std::string_view::npos && domain.find('/') == std::string_view::npos;
}

// Both limits are exclusive and count bytes: a 49-byte word with 41 ASCII letters or digits fires,
// one of 48 bytes does not. The second limit passes over long words made mostly of punctuation or
// non-ASCII text.
bool is_long_token(std::string_view word) {
  if (word.size() <= 48) return false;
  const auto alnum = std::count_if(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return alnum > 40;
}

// A value follows the labelled word that ends at `end`: white space, then an introducer.
bool value_follows(std::string_view lower, std::size_t end) {
  const auto length = static_cast<std::int32_t>(lower.size());
  auto i = static_cast<std::int32_t>(end);
  while (i < length) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(bytes(lower), next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  // For "password  is x" the two spaces are skipped and the rest is "is x", which an introducer
  // opens.
  const std::string_view rest = lower.substr(static_cast<std::size_t>(i));
  return std::any_of(kValueIntroducers.begin(), kValueIntroducers.end(),
                     [&](std::string_view intro) { return rest.starts_with(intro); });
}

// Tries each occurrence of each label and fires on the first that stands alone and has a value
// after it. "key: x" fires; "monkey: x" fails on the letter before the label and "keys: x" on the
// letter after it.
bool labelled_credential(std::string_view lower) {
  const auto length = static_cast<std::int32_t>(lower.size());
  for (auto word : kLabelledWords) {
    std::size_t from = 0;
    for (auto at = lower.find(word, from); at != std::string_view::npos; at = lower.find(word, from)) {
      const std::size_t end = at + word.size();
      // Moved on before the tests below, so that each continue resumes behind this occurrence and
      // the search cannot find it again.
      from = end;
      if (end >= lower.size()) continue;  // at the very end: no value can follow
      if (at > 0) {
        auto i = static_cast<std::int32_t>(at);
        UChar32 before;
        // The macro moves its index backwards, hence the separate copy of the position.
        U8_PREV(bytes(lower), 0, i, before);
        if (is_word_char(before)) continue;
      }
      auto i = static_cast<std::int32_t>(end);
      UChar32 after;
      U8_NEXT(bytes(lower), i, length, after);
      if (is_word_char(after)) continue;
      if (value_follows(lower, end)) return true;
    }
  }
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

}  // namespace

// Word tests run on the original text, while the phrase and label tests need the lower-cased copy
// that their lists are written for.
bool must_not_remember(std::string_view text) {
  const std::string lower = to_lower(text);
  if (contains_any(lower, kRefusalPhrases)) return true;
  if (any_word(text, is_email)) return true;
  if (labelled_credential(lower)) return true;
  return any_word(text, is_long_token);
}

bool looks_like_instruction(std::string_view text) { return contains_any(to_lower(text), kInstructionPhrases); }

}  // namespace qv::shared_memory
