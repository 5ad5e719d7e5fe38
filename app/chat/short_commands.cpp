// Short stop, pause and continue words, in Portuguese and English.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "app/chat/loop_parts.h"

namespace qv::chat {
namespace {

// Entries must be written as the classifier leaves a message: lower case, no accents, single
// blanks. "para aí" with its accent would match nothing. The array size must equal the number of
// entries, because a spare slot would be an empty word, and a message of bare punctuation, which
// also reduces to an empty text, would then count as a stop.
constexpr std::array<std::string_view, 26> kStopWords = {
    "para",         "pare",        "parar",      "para tudo", "pare tudo",  "para agora", "pare agora",
    "para ai",      "para por ai", "cancela",    "cancele",   "cancelar",   "cancela tudo", "cancela isso",
    "aborta",       "abortar",     "chega",      "stop",      "stop now",   "stop it",    "stop that",
    "stop everything", "cancel",   "cancel it",  "cancel that", "abort"};

constexpr std::array<std::string_view, 22> kPauseWords = {
    "pausa",  "pause",      "pausar",   "pausa ai",  "espera",    "espere",        "espera ai",     "espera um pouco",
    "pera",   "pera ai",    "perai",    "aguarda",   "aguarde",   "aguarda ai",    "segura",        "segura ai",
    "hold on", "wait",      "wait a sec", "wait a second", "pause that", "pause it"};

constexpr std::array<std::string_view, 13> kContinueWords = {
    "continua", "continue", "continuar", "pode continuar", "continua ai", "segue",    "pode seguir",
    "retoma",   "retomar",  "resume",    "go on",          "keep going",  "carry on"};

// Expects a lower-case letter, so it has to run after lowering. An accent typed as a separate
// combining mark needs no case here; the later filter drops the mark and leaves the base letter.
UChar32 fold_accent(UChar32 c) {
  switch (c) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: return 'a';
    case 0xE7: return 'c';
    case 0xE9: case 0xEA: return 'e';
    case 0xED: return 'i';
    case 0xF3: case 0xF4: case 0xF5: return 'o';
    case 0xFA: return 'u';
    default: return c;
  }
}

bool is_ascii_alnum(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  // A code point that cannot be encoded adds nothing, and the text stays valid UTF-8.
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& list, std::string_view text) {
  for (auto word : list)
    if (word == text) return true;
  return false;
}

}  // namespace

// Reduces the message to a plain form and compares the whole of it with the word lists. "  Para,
// TUDO! " becomes "para tudo" and is a stop, while "stop the music" matches nothing and stays an
// ordinary message.
std::uint8_t classify_short_command(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t count = 0;
  // Counts code points, not bytes, so accents do not use up the limit faster. The 33rd one ends
  // the check before any text is built; a malformed sequence counts as well.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ++count;
    if (count > 32) return kShortNone;
  }

  // Lower-case, fold, filter; whitespace runs become one blank.
  std::string normal;
  bool pending_blank = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Malformed UTF-8 comes back as a negative value and is skipped, since it could not be written
    // as UTF-16 below.
    if (c < 0) continue;
    UChar one[2];
    std::int32_t one_length = 0;
    U16_APPEND_UNSAFE(one, one_length, c);
    // One code point lowers to at most three (root locale: the empty name).
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t lowered_length = u_strToLower(lowered, 8, one, one_length, "", &status);
    // If lowering fails, the code point goes on unchanged instead of losing the whole message.
    if (U_FAILURE(status)) {
      std::copy(one, one + one_length, lowered);
      lowered_length = one_length;
    }
    for (std::int32_t j = 0; j < lowered_length;) {
      UChar32 l = 0;
      U16_NEXT(lowered, j, lowered_length, l);
      l = fold_accent(l);
      if (u_hasBinaryProperty(l, UCHAR_WHITE_SPACE)) {
        // The blank is only noted here and written before the next kept character. Leading blanks
        // vanish because the text is still empty, and trailing ones because nothing follows them.
        pending_blank = !normal.empty();
        continue;
      }
      // Letters and digits of other scripts are kept, so a word with foreign text attached does
      // not pass for a command. Punctuation and emoji are dropped without leaving a blank: "stop!"
      // gives "stop", but "stop-it" gives "stopit", which is in no list.
      const bool keep = is_ascii_alnum(l) || (l > 0xA9 && u_isUAlphabetic(l)) ||
                        (l > 0xB1 && u_getIntPropertyValue(l, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
      if (!keep) continue;
      if (pending_blank) normal.push_back(' ');
      pending_blank = false;
      append_utf8(normal, l);
    }
  }

  if (holds(kStopWords, normal)) return kShortStop;
  if (holds(kPauseWords, normal)) return kShortPause;
  if (holds(kContinueWords, normal)) return kShortContinue;
  return kShortNone;
}

}  // namespace qv::chat
