/*
 * Reduces a caller-supplied name to a small set of characters by walking its UTF-8 one code point
 * at a time and copying the bytes of those that pass.
 */
#include "app/channels/common/chat_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

bool kept_name_char(UChar32 c, bool keep_space) {
  if (c < 0x80) {
    const char a = static_cast<char>(c);
    if ((a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9')) return true;
    return a == '-' || a == '.' || a == ':' || a == '@' || a == '_' || (keep_space && a == ' ');
  }
  constexpr auto kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & kNumeric) != 0;
}

}  // namespace

// The limit counts kept characters, not bytes, so the result can reach 256 bytes. "a/b c" becomes
// "abc", or "ab c" with spaces kept.
std::string filter_name(std::string_view text, bool keep_space) {
  std::string out;
  std::size_t kept = 0;
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len && kept < 64) {
    const int32_t start = i;
    UChar32 c;
    // Advances `i` past the character and yields a negative value for ill-formed bytes, which are
    // then dropped.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, len, c);
    if (c < 0 || !kept_name_char(c, keep_space)) continue;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    ++kept;
  }
  return keep_space ? trim(out) : out;
}

}  // namespace qv::channels
