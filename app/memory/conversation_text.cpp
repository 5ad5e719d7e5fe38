/*
 * Turns stored chat messages into short strings. A title comes from one given user message and is
 * cut at 60 characters; a preview comes from the newest message in a list that passes the role,
 * flag and part checks, and is cut at 90. Both accept content as a plain string or as an array of
 * parts, of which only the last one's text is used. Both collapse whitespace before cutting, so
 * runs of blanks do not use up the limit.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app/core/utf8.h"
#include "app/memory/chat_store.h"
#include "app/memory/memory.h"

namespace qv::memory {

namespace {

// The pointer aims into the object itself, so it holds only while that object lives unchanged. A
// missing key, a non-string value and a non-object all give null.
const std::string* text_at(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool flag_at(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Words gather in piece and move to out at each blank, so leading, trailing and repeated blanks
// vanish: "  a   b " becomes "a b".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::string piece;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves i past the character and sets c negative for malformed bytes, which are then
    // kept as part of the word.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!piece.empty()) {
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
      }
      continue;
    }
    piece.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  if (!piece.empty()) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::optional<std::string> conversation_title_from_message(const StoredMessage& message) {
  if (!message.is_object()) return std::nullopt;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "user")
    return std::nullopt;
  auto content = message.find("content");
  if (content == message.end()) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    if (content->empty()) return std::nullopt;
    const OrderedJson& last = content->back();
    if (!last.is_object()) return std::nullopt;
    auto part_text = last.find("text");
    if (part_text == last.end() || !part_text->is_string()) return std::nullopt;
    text = part_text->get<std::string>();
  } else {
    return std::nullopt;
  }
  std::string collapsed = collapse_whitespace(text);
  if (collapsed.empty()) return std::nullopt;
  return cut_chars(collapsed, 60);
}

std::optional<std::string> conversation_preview(const std::vector<StoredMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const StoredMessage& m = *it;
    if (!m.is_object() || flag_at(m, "quonvelli_goal_internal")) continue;
    const std::string* role = text_at(m, "role");
    if (!role || (*role != "assistant" && *role != "user")) continue;
    auto content = m.find("content");
    if (content == m.end()) continue;
    std::string text;
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      if (content->empty()) continue;
      // One tool part rules out the whole message, even beside ordinary text. A type that is not a
      // string simply compares unequal.
      const bool tool_part = std::any_of(content->begin(), content->end(), [](const OrderedJson& part) {
        if (!part.is_object()) return false;
        auto type = part.find("type");
        return type != part.end() && (*type == "tool_use" || *type == "tool_result");
      });
      if (tool_part) continue;
      const OrderedJson& last = content->back();
      auto last_text = last.is_object() ? last.find("text") : last.end();
      if (!last.is_object() || last_text == last.end() || !last_text->is_string()) continue;
      text = last_text->get<std::string>();
    } else {
      continue;
    }
    // The first message to get here ends the search, even if its text comes out empty.
    return cut_chars(collapse_whitespace(lossy_utf8(openui_to_plain_text(text))), 90);
  }
  return std::nullopt;
}

}  // namespace qv::memory
