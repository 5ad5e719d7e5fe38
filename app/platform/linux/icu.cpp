/*
 * Supplies the ICU functions the program calls and forwards them to the real library, opened at
 * run time. The first call to any of them goes through icu_api, which has load_icu open the
 * library and fill a table of function pointers; later calls only read that table. Loading is all
 * or nothing: one absent symbol fails it, so a forwarder never meets a null pointer.
 */
#include "app/platform/linux/icu.h"

#include <stdexcept>
#include <string>

#include "app/platform/shared_library.h"

namespace qv::platform::unicode {

Result<IcuApi> load_icu(const char* library) {
  // Shared by both failures, so each names the library, the reason and the package. The macro
  // pastes the major version into the literal: 72 gives "libicu72".
  auto missing = [library](const std::string& why) {
    return fail("Text handling needs ICU (" + std::string(library) + "), which could not be loaded: " + why +
                ". Install the libicu" QV_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM) " package.");
  };
  auto handle = SharedLibrary::open(library);
  if (!handle) return missing(handle.error().message);
  IcuApi api;
  // ICU's headers rename each function to its versioned name (u_isalpha_72): that is the
  // symbol the library has. A lookup through the handle also searches libicuuc.
  Symbols need(*handle);
  // QV_ICU_TEXT quotes through a second macro, so the argument is expanded to its versioned name
  // first; a direct # would give the plain "u_isalpha", which a library with versioned symbols
  // does not export.
  need(QV_ICU_TEXT(u_isalpha), api.isalpha);
  need(QV_ICU_TEXT(u_isalnum), api.isalnum);
  need(QV_ICU_TEXT(u_isdigit), api.isdigit);
  need(QV_ICU_TEXT(u_isupper), api.isupper);
  need(QV_ICU_TEXT(u_isUAlphabetic), api.isUAlphabetic);
  need(QV_ICU_TEXT(u_isUWhiteSpace), api.isUWhiteSpace);
  need(QV_ICU_TEXT(u_tolower), api.tolower);
  need(QV_ICU_TEXT(u_charType), api.charType);
  need(QV_ICU_TEXT(u_getIntPropertyValue), api.getIntPropertyValue);
  need(QV_ICU_TEXT(u_hasBinaryProperty), api.hasBinaryProperty);
  need(QV_ICU_TEXT(utf8_prevCharSafeBody), api.prevCharSafeBody);
  need(QV_ICU_TEXT(u_strFromUTF8WithSub), api.strFromUTF8WithSub);
  need(QV_ICU_TEXT(u_strToUTF8WithSub), api.strToUTF8WithSub);
  need(QV_ICU_TEXT(u_strToLower), api.strToLower);
  need(QV_ICU_TEXT(uregex_open), api.regex_open);
  need(QV_ICU_TEXT(uregex_clone), api.regex_clone);
  need(QV_ICU_TEXT(uregex_close), api.regex_close);
  need(QV_ICU_TEXT(uregex_setText), api.regex_setText);
  need(QV_ICU_TEXT(uregex_find), api.regex_find);
  // One check after all the lookups is enough, because the table is handed out only if nothing was
  // absent.
  if (need.absent() != nullptr) return missing(std::string("it has no ") + need.absent());
  return api;
}

const IcuApi& icu_api() {
  // If the initialiser throws, the static stays uninitialised and the next call tries the load
  // again.
  static const IcuApi api = [] {
    auto loaded = load_icu(kIcuLibrary);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return *loaded;
  }();
  return api;
}

}  // namespace qv::platform::unicode

// ICU's own names, standing where the library's definitions would be.
using qv::platform::unicode::icu_api;

// The header's renaming applies to these definitions too, so they carry the versioned names that
// callers link against. The table must hold addresses looked up in the library: &u_isalpha taken
// in the program would name this very function and recurse without end.
U_CAPI UBool U_EXPORT2 u_isalpha(UChar32 c) { return icu_api().isalpha(c); }
U_CAPI UBool U_EXPORT2 u_isalnum(UChar32 c) { return icu_api().isalnum(c); }
U_CAPI UBool U_EXPORT2 u_isdigit(UChar32 c) { return icu_api().isdigit(c); }
U_CAPI UBool U_EXPORT2 u_isupper(UChar32 c) { return icu_api().isupper(c); }
U_CAPI UBool U_EXPORT2 u_isUAlphabetic(UChar32 c) { return icu_api().isUAlphabetic(c); }
U_CAPI UBool U_EXPORT2 u_isUWhiteSpace(UChar32 c) { return icu_api().isUWhiteSpace(c); }
U_CAPI UChar32 U_EXPORT2 u_tolower(UChar32 c) { return icu_api().tolower(c); }
U_CAPI int8_t U_EXPORT2 u_charType(UChar32 c) { return icu_api().charType(c); }
U_CAPI int32_t U_EXPORT2 u_getIntPropertyValue(UChar32 c, UProperty which) {
  return icu_api().getIntPropertyValue(c, which);
}
U_CAPI UBool U_EXPORT2 u_hasBinaryProperty(UChar32 c, UProperty which) { return icu_api().hasBinaryProperty(c, which); }
// Callers seldom name this one: ICU's U8_PREV macros expand to it for non-ASCII bytes. It moves
// *pi back to the start of the character.
U_CAPI UChar32 U_EXPORT2 utf8_prevCharSafeBody(const uint8_t* s, int32_t start, int32_t* pi, UChar32 c, int8_t strict) {
  return icu_api().prevCharSafeBody(s, start, pi, c, strict);
}
// A failed load surfaces as the exception from icu_api, here and in the other functions with a
// status argument; status carries only what ICU itself reports, such as a destination that is too
// small.
U_CAPI UChar* U_EXPORT2 u_strFromUTF8WithSub(UChar* dest, int32_t capacity, int32_t* length, const char* src,
                                             int32_t src_length, UChar32 sub, int32_t* subs, UErrorCode* status) {
  return icu_api().strFromUTF8WithSub(dest, capacity, length, src, src_length, sub, subs, status);
}
U_CAPI char* U_EXPORT2 u_strToUTF8WithSub(char* dest, int32_t capacity, int32_t* length, const UChar* src,
                                          int32_t src_length, UChar32 sub, int32_t* subs, UErrorCode* status) {
  return icu_api().strToUTF8WithSub(dest, capacity, length, src, src_length, sub, subs, status);
}
U_CAPI int32_t U_EXPORT2 u_strToLower(UChar* dest, int32_t capacity, const UChar* src, int32_t src_length,
                                      const char* locale, UErrorCode* status) {
  return icu_api().strToLower(dest, capacity, src, src_length, locale, status);
}
// The expression returned belongs to the caller and must go back through uregex_close, as must
// each clone.
U_CAPI URegularExpression* U_EXPORT2 uregex_open(const UChar* pattern, int32_t length, uint32_t flags,
                                                 UParseError* where, UErrorCode* status) {
  return icu_api().regex_open(pattern, length, flags, where, status);
}
// A clone has its own match state, which lets two threads search with the same pattern; a single
// expression must not be used by both at once.
U_CAPI URegularExpression* U_EXPORT2 uregex_clone(const URegularExpression* re, UErrorCode* status) {
  return icu_api().regex_clone(re, status);
}
U_CAPI void U_EXPORT2 uregex_close(URegularExpression* re) { icu_api().regex_close(re); }
// ICU keeps the pointer and does not copy the text, so the buffer must stay alive and unchanged
// while uregex_find runs on it.
U_CAPI void U_EXPORT2 uregex_setText(URegularExpression* re, const UChar* text, int32_t length, UErrorCode* status) {
  icu_api().regex_setText(re, text, length, status);
}
// The start offset counts UTF-16 units of the text set before, not UTF-8 bytes or characters.
U_CAPI UBool U_EXPORT2 uregex_find(URegularExpression* re, int32_t start, UErrorCode* status) {
  return icu_api().regex_find(re, start, status);
}
