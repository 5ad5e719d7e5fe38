#pragma once
// HTML as the web tools hand it to a model: a small scanner, not a DOM. `html_text_of`
// renders a page or a part of it as lines (blocks kept, headings and list items marked,
// links written "[text](address) ", skipped elements dropped); `plain_text_of` flattens a
// short fragment (a title, a snippet) to one line; `decode_html_entities` resolves the
// character references both meet.
//
// Thread safety: pure.

#include <optional>
#include <string>
#include <string_view>

#include "app/http/url.h"

namespace qv::tools::web {

std::string decode_html_entities(std::string_view text);
std::string plain_text_of(std::string_view fragment);
// Relative links resolve against `base`; without one only absolute links are kept.
std::string html_text_of(std::string_view html, const std::optional<http::Url>& base);

// Unicode white space as the scanner splits on it.
bool is_space_char(char32_t c);
// The text split at white space and joined with single spaces.
std::string collapse_spaces(std::string_view text);
// The text without white space at either end.
std::string_view trim_spaces(std::string_view text);

}  // namespace qv::tools::web
