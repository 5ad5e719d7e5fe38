/*
 * Sorts a user message into one of four kinds of skill-learning signal, or none. The message is
 * first filtered by its opening character, length, question marks and secrets, then collapsed and
 * lower-cased text is searched for fixed phrases in Portuguese and English. Only when no phrase
 * matches does a looser rule look for a habit word followed directly by an instruction verb, which
 * counts as a preference.
 */
#include <array>
#include <string>
#include <vector>

#include "app/core/utf8.h"
#include "app/memory/memory.h"
#include "app/memory/text.h"

namespace qv::memory {

namespace {

struct SignalPhrases {
  std::string_view kind;
  std::vector<std::string_view> phrases;
};

// Tried from top to bottom and the first match wins: "from now on don't use tabs" holds phrases of
// two kinds and comes out as "correction". Entries must be lower case with single spaces, because
// they are searched in collapsed, lowered text.
const std::array<SignalPhrases, 4> kSignals = {{
    {"explicit",
     {"crie uma skill", "criar uma skill", "cria uma skill", "crie uma regra", "vire uma skill",
      "transforme isso em skill", "transforme isso numa skill", "salve isso como skill", "salve isso como uma skill",
      "salve como skill", "guarde isso como skill", "create a skill", "make a skill", "save this as a skill",
      "learn this", "learn from this"}},
    {"correction",
     {"não use", "nao use", "não faça", "nao faca", "não diga", "nao diga", "não escreva", "não envie", "não inclua",
      "pare de ", "pare com ", "deixa de ", "don't use", "do not use", "don't do", "don't write", "don't send",
      "stop using", "stop doing", "instead use", "em vez disso use"}},
    {"preference",
     {"de agora em diante", "a partir de agora", "daqui pra frente", "daqui para frente", "prefiro que você",
      "prefiro que voce", "prefiro que vc", "prefiro sempre", "como regra", "nova regra", "regra:",
      "sempre que eu pedir", "quando eu pedir", "quando eu falar", "quando eu perguntar", "from now on",
      "i prefer you", "i'd prefer you", "the rule is", "new rule", "when i ask", "whenever i ask", "when i say"}},
    {"procedure",
     {"nosso fluxo", "nossa convenção", "nossa convencao", "o fluxo é", "o processo é", "passo a passo",
      "os passos são", "nosso processo", "our workflow", "our process", "our convention", "the workflow is",
      "the steps are", "the process is"}},
}};

// The trailing space makes the marker end at a word boundary.
const std::vector<std::string_view> kHabitMarkers = {"sempre ", "nunca ", "always ", "never "};

const std::vector<std::string_view> kHabitVerbs = {
    "use",      "usa",     "faça",    "faca",     "responda", "escreva", "mande",    "prefira", "inclua",  "mostre",
    "verifique", "explique", "pergunte", "cite",    "leia",     "rode",    "execute",  "abra",    "mantenha", "evite",
    "comece",   "termine", "continue", "do",      "respond",  "answer",  "write",    "send",    "prefer",  "include",
    "show",     "check",   "verify",  "explain",  "ask",      "cite",    "read",     "run",     "execute", "open",
    "keep",     "avoid",   "start",   "end",      "begin",    "finish",  "reply",    "say",     "never"};

// Digits end a word here, unlike in text::is_letter_or_digit. Below 0xAA only the ASCII letters
// are alphabetic, so the Unicode lookup starts there.
bool is_word_letter(std::int32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c >= 0xAA && text::is_alphabetic(c);
}

bool is_habit_instruction(std::string_view lowered) {
  for (auto marker : kHabitMarkers) {
    // Each occurrence gets its turn: in "i always forget, so always write tests" the first is
    // followed by "forget", which is no listed verb, and the second by "write", which is.
    for (std::size_t at = lowered.find(marker); at != std::string_view::npos; at = lowered.find(marker, at + 1)) {
      std::string_view rest = text::trim_start(lowered.substr(at + marker.size()));
      std::size_t end = 0;
      for (std::size_t i = 0; i < rest.size();) {
        if (!is_word_letter(text::next_code_point(rest, i))) break;
        // Moves only past an accepted letter, so the word is cut on a code point boundary and
        // leaves out the character that ended it.
        end = i;
      }
      std::string_view word = rest.substr(0, end);
      for (auto verb : kHabitVerbs)
        if (word == verb) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> detect_skill_signal(std::string_view message) {
  std::string_view head = text::trim_start(message);
  // Tested behind leading white space, so an indented "@" also rules the message out.
  if (!head.empty() && head.front() == '@') return std::nullopt;
  std::string normalized = text::collapse_whitespace(message);
  // The limits count UTF-8 bytes of the collapsed text, so "não" weighs four and padding with
  // spaces weighs nothing extra.
  if (normalized.size() < 12 || normalized.size() > 600) return std::nullopt;
  if (normalized.find('?') != std::string::npos) return std::nullopt;
  if (normalized.find('\0') != std::string::npos) return std::nullopt;
  std::string lowered = to_lower(normalized);
  // Runs before the phrase search: a message that mentions a credential gives no signal even if it
  // also says "learn this". It needs the lowered text.
  if (contains_secret_words(lowered)) return std::nullopt;
  // The returned kind views a string literal, so it stays valid after the call.
  for (const auto& signal : kSignals)
    if (text::contains_any(lowered, signal.phrases)) return signal.kind;
  if (is_habit_instruction(lowered)) return std::string_view("preference");
  return std::nullopt;
}

}  // namespace qv::memory
