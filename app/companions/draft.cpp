/*
 * Turns a model's free-form reply into a cleaned companion draft, and prepares the request text
 * that asks for one. Reading cuts the JSON object out of the reply, insists on a name and
 * instructions, and replaces other missing or unusable values with defaults. The text cleaners
 * walk the input by code point, so limits count characters rather than bytes and no character is
 * cut in half.
 */
#include "app/companions/draft.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::companions {

namespace {

// Covers the control ranges 0 to 31 and 127 to 159, which include newline and tab.
bool control(UChar32 c) { return c < 32 || (c >= 127 && c <= 159); }

// Calls `fn` with each code point and its bytes; invalid bytes count as U+FFFD.
template <class F>
void each_code_point(std::string_view s, F&& fn) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    // U8_NEXT moves `i` past the character, so its start has to be kept to slice out the bytes.
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    fn(c < 0 ? 0xFFFD : c, c < 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(at, i - at));
  }
}

bool hex_colour(std::string_view s) {
  // The long form is required: "#1a2B3c" passes, "#abc" does not.
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool bool_or(const Json& object, std::string_view key, bool fallback) {
  auto it = object.find(key);
  // Values such as "true" or 1 are not booleans and give the fallback.
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

std::string clean_draft_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return {};
  std::string kept;
  each_code_point(value.get_ref<const std::string&>(), [&](UChar32 c, std::string_view bytes) {
    if (!control(c)) kept.append(bytes);
  });
  // Trimming comes before the cut, so surrounding blanks do not use up the limit. Newlines were
  // dropped above without a replacement: "Ada\nB" becomes "AdaB".
  return cut_chars(trim(kept), limit);
}

// Keeps newlines but drops other control characters, tabs included. Nothing is trimmed here, so
// leading blanks count towards `limit`.
std::string clean_draft_instructions(std::string_view text, std::size_t limit) {
  std::string kept;
  std::size_t count = 0;
  each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    if (count >= limit || (control(c) && c != '\n')) return;
    kept.append(bytes);
    ++count;
  });
  return kept;
}

std::vector<std::string> normalise_draft_tags(const Json& value) {
  std::vector<std::string> tags;
  if (!value.is_array()) return tags;
  for (const auto& item : value) {
    // Three kept tags end the loop. Items that are not strings, or that clean down to nothing, do
    // not count.
    if (tags.size() >= 3) break;
    if (!item.is_string()) continue;
    std::string tag;
    std::size_t count = 0;
    each_code_point(to_lower(trim(item.get<std::string>())), [&](UChar32 c, std::string_view bytes) {
      // Characters outside letters, digits and "-" are dropped, not replaced: "C++ Dev!" becomes
      // "cdev".
      if (count >= 24 || !(u_isalpha(c) || u_isdigit(c) || c == '-')) return;
      tag.append(bytes);
      ++count;
    });
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

Result<std::string> draft_request_text(std::string_view description) {
  const std::string trimmed = trim(description);
  // Length is counted in characters after trimming, so blanks cannot make up the minimum of four.
  if (utf8_length(trimmed) < 4) return fail(std::string(kDraftTooShort));
  return fmt::format("<description>\n{}\n</description>", cut_chars(trimmed, 2'000));
}

Result<OrderedJson> read_companion_draft(std::string_view reply) {
  // The span from the first "{" to the last "}" drops any prose or code fence around the object. A
  // reply like "} {" has them in the wrong order and is refused.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return fail(std::string(kDraftUnreadable));
  const Json value = parse_json_or_discarded(reply.substr(open, close - open + 1));
  if (value.is_discarded()) return fail(std::string(kDraftUnreadable));
  if (!value.is_object()) return fail(std::string(kDraftIncomplete));
  // A missing key yields a null value here, which clean_draft_text turns into an empty string.
  const std::string name = clean_draft_text(value.value("name", Json()), 40);
  std::string instructions;
  if (auto it = value.find("instructions"); it != value.end() && it->is_string())
    instructions = trim(clean_draft_instructions(it->get<std::string>(), 4'000));
  if (name.empty() || instructions.empty()) return fail(std::string(kDraftIncomplete));

  // The contains test must stay first, since [] on a const object needs the key to exist.
  std::string color = value.contains("color") && value["color"].is_string() ? trim(value["color"].get<std::string>())
                                                                            : std::string();
  if (hex_colour(color)) {
    // Stored colours have upper-case digits: "#1a2b3c" becomes "#1A2B3C".
    for (auto& c : color) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    color = std::string(kDefaultDraftColor);
  }
  OrderedJson draft = OrderedJson::object();
  draft["name"] = name;
  draft["role"] = clean_draft_text(value.value("role", Json()), 80);
  draft["instructions"] = instructions;
  // Expression and skin are fixed, whatever the reply says about them.
  draft["expression"] = "surprised";
  draft["skin"] = "quon";
  draft["color"] = color;
  draft["codingTools"] = bool_or(value, "codingTools", false);
  // This flag is on unless the reply turns it off; the other two are off unless it turns them on.
  draft["mcpTools"] = bool_or(value, "mcpTools", true);
  draft["computerUse"] = bool_or(value, "computerUse", false);
  draft["tags"] = normalise_draft_tags(value.value("tags", Json()));
  return draft;
}

}  // namespace qv::companions
