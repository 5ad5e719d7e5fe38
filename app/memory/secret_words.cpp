/*
 * Decides whether a lower-cased text mentions a credential. Four checks run one after another and
 * stop at the first hit: whole words, fixed phrases, label words followed by a value, and key
 * prefixes where a word starts. The lists are in lower case, so capitals in the text would go
 * unmatched. Hyphen and underscore count as word characters throughout, which decides where a word
 * begins and ends.
 */
#include <string>
#include <vector>

#include "app/memory/memory.h"
#include "app/memory/text.h"

namespace qv::memory {

namespace {

using text::contains_any;

// Compared with whole pieces, so "token" matches while "tokens" and "max-token" do not.
const std::vector<std::string_view> kSecretWords = {"senha", "password", "token", "secret", "credencial",
                                                    "credential", "cartão", "cpf", "ssn", "cvv"};

const std::vector<std::string_view> kSecretPhrases = {
    "api key",      "private key",  "secret key",    "access key",      "license key", "ssh key",
    "chave de api", "chave da api", "chave privada", "chave secreta",   "chave de acesso", "chave pix",
    "my pin",       "meu pin",      "pin code",      "código pin",      "pin do",      "pin da"};

// These do not count on their own; label_with_value also asks for a value behind them.
const std::vector<std::string_view> kLabelWords = {"key", "chave", "pin"};

// Credential prefixes of common services and the opening of a PEM key block.
const std::vector<std::string_view> kSecretMarkers = {
    "credit card", "recovery code", "código de recuperação", "sk-", "sk_", "ghp_",
    "xoxb-",       "xoxp-",         "xoxa-",                 "xoxr-", "xoxs-", "-----begin"};

bool is_word_char(std::int32_t c) { return c == '_' || c == '-' || text::is_letter_or_digit(c); }

// Since a hyphen is a word character, "--token=x" yields the piece "--token", which equals "token"
// only once trimmed.
std::string_view trim_hyphens(std::string_view piece) {
  while (!piece.empty() && piece.front() == '-') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '-') piece.remove_suffix(1);
  return piece;
}

bool has_ascii_digit(std::string_view token) {
  for (char c : token)
    if (c >= '0' && c <= '9') return true;
  return false;
}

// A label word counts when a value follows it: "key: ...", "pin is ...", "chave 1234".
bool label_with_value(std::string_view lowered, std::string_view label) {
  for (std::size_t at = lowered.find(label); at != std::string_view::npos; at = lowered.find(label, at + label.size())) {
    const std::size_t end = at + label.size();
    // At the start of the text the previous code point is -1, which is no word character, so a
    // label there is accepted.
    if (is_word_char(text::previous_code_point(lowered, at))) continue;
    // next_code_point moves the offset it is given; the copy keeps `end` for the substr below.
    std::size_t after = end;
    if (end < lowered.size() && is_word_char(text::next_code_point(lowered, after))) continue;
    std::string_view rest = text::trim_start(lowered.substr(end));
    if (rest.empty()) continue;
    if (rest.front() == '=' || rest.front() == ':') return true;
    auto pieces = text::split_whitespace(rest);
    std::string_view token = pieces.empty() ? rest : pieces.front();
    // In "the key to success" the token is "to" and the search goes on; in "chave 1234" the digit
    // settles it.
    if (token == "is" || token == "é" || has_ascii_digit(token)) return true;
  }
  return false;
}

// A marker counts only where a word starts: "sk-" inside "task-list" is no key prefix.
bool marker_at_word_start(std::string_view lowered) {
  for (auto marker : kSecretMarkers)
    for (std::size_t at = lowered.find(marker); at != std::string_view::npos; at = lowered.find(marker, at + 1))
      if (!is_word_char(text::previous_code_point(lowered, at))) return true;
  return false;
}

}  // namespace

bool contains_secret_words(std::string_view lowered) {
  for (auto piece : text::split_where_not(lowered, is_word_char)) {
    piece = trim_hyphens(piece);
    for (auto word : kSecretWords)
      if (piece == word) return true;
  }
  if (contains_any(lowered, kSecretPhrases)) return true;
  for (auto label : kLabelWords)
    if (label_with_value(lowered, label)) return true;
  return marker_at_word_start(lowered);
}

}  // namespace qv::memory
