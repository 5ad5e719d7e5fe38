#pragma once
// Internal to app/platform: ICU, loaded the first time a text function needs it. The program
// links only ICU's headers; linux/icu.cpp defines the C functions the program calls, each
// answered by the library's own through the table below, so callers keep ICU's names.
//
// Thread safety: the table is loaded once (the first caller waits for the others) and never
// changes after that.

#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include "app/core/result.h"

#define QV_ICU_QUOTE(x) #x
#define QV_ICU_TEXT(x) QV_ICU_QUOTE(x)

namespace qv::platform::unicode {

// The i18n library of the ICU the program was built with (Debian's libicu72 ships it); it
// loads the common one, where most of the functions live.
inline constexpr const char* kIcuLibrary = "libicui18n.so." QV_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

struct IcuApi {
  decltype(&::u_isalpha) isalpha = nullptr;
  decltype(&::u_isalnum) isalnum = nullptr;
  decltype(&::u_isdigit) isdigit = nullptr;
  decltype(&::u_isupper) isupper = nullptr;
  decltype(&::u_isUAlphabetic) isUAlphabetic = nullptr;
  decltype(&::u_isUWhiteSpace) isUWhiteSpace = nullptr;
  decltype(&::u_tolower) tolower = nullptr;
  decltype(&::u_charType) charType = nullptr;
  decltype(&::u_getIntPropertyValue) getIntPropertyValue = nullptr;
  decltype(&::u_hasBinaryProperty) hasBinaryProperty = nullptr;
  decltype(&::utf8_prevCharSafeBody) prevCharSafeBody = nullptr;
  decltype(&::u_strFromUTF8WithSub) strFromUTF8WithSub = nullptr;
  decltype(&::u_strToUTF8WithSub) strToUTF8WithSub = nullptr;
  decltype(&::u_strToLower) strToLower = nullptr;
  decltype(&::uregex_open) regex_open = nullptr;
  decltype(&::uregex_clone) regex_clone = nullptr;
  decltype(&::uregex_close) regex_close = nullptr;
  decltype(&::uregex_setText) regex_setText = nullptr;
  decltype(&::uregex_find) regex_find = nullptr;
};

// Loads `library` and resolves the table by ICU's versioned names, or says why it cannot.
Result<IcuApi> load_icu(const char* library);

// The loaded table. A missing ICU is a broken installation: the first text function throws
// with the sentence of `load_icu`, and the program's panic hook reports it.
const IcuApi& icu_api();

}  // namespace qv::platform::unicode
