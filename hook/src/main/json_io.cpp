/*
 * Guards nlohmann's parser and writer for the hook program: nesting is measured before parsing,
 * bad UTF-8 is replaced when writing, and long strings can be shortened in place.
 */
#include "hook/src/main/json_io.h"

#include "hook/src/main/text.h"

namespace qv::hook {
namespace {

// Deepest nesting of arrays and objects outside strings; stops counting past the limit.
bool within_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return true;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  if (!within_depth(text)) return std::nullopt;
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool clip_long_strings(Json& value) {
  bool cut = false;
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() > kClipBytes) {
      text.resize(cut_at_boundary(text, kClipBytes).size());
      // The mark adds 3 bytes: 2001 ASCII bytes become 2000 plus 3, so 2003.
      text += "\xE2\x80\xA6";
      cut = true;
    }
  } else if (value.is_array() || value.is_object()) {
    // The recursive call stands first so that an earlier cut does not skip later elements.
    for (auto& element : value) cut = clip_long_strings(element) || cut;
  }
  return cut;
}

}  // namespace qv::hook
