/*
 * Decides from fixed Portuguese and English word lists whether a person's message states something
 * worth keeping, and whether that is a preference or a plain fact. extract_fact_text is a chain of
 * filters: length and shape first, then an opener or a statement about the person that qualifies
 * the message, then passing events, secrets and skill signals that reject it. What survives is the
 * message with its white space collapsed and its case kept, and fact_kind can then class that
 * text. Matching runs on lowercased text, so new list entries must be lowercase too.
 */
#include <string>
#include <vector>

#include "app/core/utf8.h"
#include "app/memory/memory.h"
#include "app/memory/text.h"

namespace qv::memory {

namespace {

using text::contains;
using text::contains_any;
using text::starts_with_any;

// The trailing space makes an opener end at a word: "curto " does not match "curtos". This list
// both sets the kind and counts as explicit in extract_fact_text.
const std::vector<std::string_view> kPreferenceOpeners = {
    "prefiro ",         "eu prefiro ",         "minha preferência ", "my preference ", "i prefer ",
    "gosto de ",        "gosto muito de ",     "eu gosto ",          "adoro ",         "eu adoro ",
    "curto ",           "eu curto ",           "me interesso ",      "eu me interesso ", "tenho interesse ",
    "eu tenho interesse ", "i like ",          "i love ",            "i'm interested ", "i am interested "};

const std::vector<std::string_view> kExplicitOpeners = {"lembre que ",     "lembra que ",  "remember that ",
                                                        "eu trabalho com ", "i work with ", "meu projeto é ",
                                                        "my project is "};

const std::vector<std::string_view> kSelfOpeners = {"eu ",      "meu ",   "minha ", "meus ", "minhas ", "sou ",
                                                    "gosto de ", "adoro ", "i ",     "i'm ",  "i am ",   "my "};

const std::vector<std::string_view> kIdentityOpeners = {"sou ", "i'm a ", "i'm an ", "i am a ", "i am an "};

// Spaces on both sides limit a match to a whole word inside the sentence: "i use linux" has " use
// ", "i used linux" does not.
const std::vector<std::string_view> kVerbInfixes = {" é ",    " são ",  " gosto ", " adoro ", " prefiro ", " trabalho ",
                                                    " moro ", " uso ",  " is ",    " are ",   " like ",    " love ",
                                                    " prefer ", " work ", " live ", " use "};

// Vetoes only the statement-about-the-person route: "i want a phone that is small" would otherwise
// pass through "i " and " is ".
const std::vector<std::string_view> kRequestOpeners = {"eu quero ", "i want ", "meu pedido ", "my request "};

// Compared with whole pieces, so "bug" does not reject "debugging". Wordings of several words
// belong in kPassingPhrases, which is searched in the unsplit text.
const std::vector<std::string_view> kPassingWords = {
    "hoje",  "amanhã", "amanha",  "ontem",   "today",  "tomorrow", "yesterday", "tonight", "bug",
    "erro",  "error",  "crash",   "travou",  "quebrou", "broken",  "stuck",     "preso"};

const std::vector<std::string_view> kPassingPhrases = {
    "esta semana", "essa semana",  "semana que vem",  "próxima semana",   "this week",   "next week",
    "não compila", "nao compila",  "doesn't compile", "does not compile", "não funciona", "doesn't work"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view, so callers check the length themselves.
bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// "9am", "3pm", "14h": trailing h/m/a/p letters after one or two digits.
bool is_time_of_day(std::string_view piece) {
  // Walks back over the suffix letters: for "3pm" `end` goes from 3 to 1, leaving "3". A bare "14"
  // has no suffix and is no time, and "100mm" leaves three digits and fails.
  std::size_t end = piece.size();
  while (end > 0 && (piece[end - 1] == 'h' || piece[end - 1] == 'm' || piece[end - 1] == 'a' || piece[end - 1] == 'p'))
    --end;
  if (end == piece.size()) return false;
  std::string_view digits = piece.substr(0, end);
  return !digits.empty() && digits.size() <= 2 && all_ascii_digits(digits);
}

// "9:30", "14:05".
bool is_clock_time(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
  std::string_view after = token.substr(colon + 1);
  return all_ascii_digits(token.substr(0, colon)) && after.size() == 2 && all_ascii_digits(after);
}

bool is_passing_statement(std::string_view low) {
  // Splitting at everything but letters and digits lets "today," match "today".
  auto pieces = text::split_where_not(low, text::is_letter_or_digit);
  for (auto piece : pieces)
    for (auto word : kPassingWords)
      if (piece == word) return true;
  if (contains_any(low, kPassingPhrases)) return true;
  for (auto piece : pieces)
    if (is_time_of_day(piece)) return true;
  // Clock times need white space tokens, because the split above cuts "9:30" into "9" and "30".
  for (auto token : text::split_whitespace(low))
    if (is_clock_time(token)) return true;
  return false;
}

}  // namespace

std::string_view fact_kind(std::string_view fact) {
  return starts_with_any(to_lower(fact), kPreferenceOpeners) ? "preference" : "fact";
}

std::optional<std::string> extract_fact_text(std::string_view message) {
  std::string t = text::collapse_whitespace(message);
  // These are bytes, not characters, so an accented letter such as "é" counts as two. Both 12 and
  // 600 are accepted.
  if (t.size() < 12 || t.size() > 600) return std::nullopt;
  // Looks at the raw message, since the collapsed copy no longer shows where lines broke.
  if (message.find('\n') != std::string_view::npos) return std::nullopt;
  if (t.find_first_of("@?`") != std::string::npos) return std::nullopt;
  const std::string low = to_lower(t);
  const bool is_explicit = starts_with_any(low, kExplicitOpeners) || starts_with_any(low, kPreferenceOpeners);
  // Needs a self opener plus either an identity opener or a verb: "i'm a nurse" passes by the
  // first, "i live in lisbon" by " live ".
  const bool about_user = starts_with_any(low, kSelfOpeners) &&
                          (starts_with_any(low, kIdentityOpeners) || contains_any(low, kVerbInfixes)) &&
                          !starts_with_any(low, kRequestOpeners);
  if (!(contains(low, "meu jogo favorito") || is_explicit || about_user || contains(low, "my favorite game")))
    return std::nullopt;
  // Explicit wording overrides the passing test: "remember that i travel tomorrow" is kept, "my
  // train is late today" is dropped.
  if (!is_explicit && is_passing_statement(low)) return std::nullopt;
  if (contains_secret_words(low)) return std::nullopt;
  if (detect_skill_signal(t)) return std::nullopt;
  return t;
}

}  // namespace qv::memory
