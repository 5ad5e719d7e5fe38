/*
 * Walks provider messages held as JSON and picks out texts, positions and names without copying
 * the message list. The message walkers share `next_from_end`, which steps from the newest message
 * to the oldest, while the part, bullet and memory walkers go forward from the front. The caller
 * owns the cursor: start it at zero, pass the same one back for the next result, and stop at
 * nullopt. Templates hold the logic once for a JSON array and for a vector of ordered messages,
 * and the public overloads only forward to them.
 */
#include "app/providers/messages.h"

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::providers {

namespace {

// `prev_user_text_of` skips a message when one of these keys is present, whatever its value.
constexpr std::string_view kMarkers[] = {"quonvelli_exchange", "quonvelli_exchange_user", "quonvelli_compaction",
                                         "quonvelli_moa", "quonvelli_attachment_name", "quonvelli_goal_internal"};

// Stricter than the marker test: the flag must be the boolean true. A message with the flag set to
// false is still treated as ordinary.
template <class J>
bool goal_internal(const J& m) {
  auto it = m.find("quonvelli_goal_internal");
  return it != m.end() && it->is_boolean() && it->template get<bool>();
}

// A missing or non-string role gives an empty string, which matches no role the callers compare
// with.
template <class J>
std::string role_of(const J& m) {
  auto it = m.find("role");
  return it != m.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// The cursor moves before the read. With 5 messages and cursor 0 it becomes 1 and index 4 is
// returned; at cursor 5 the walk is over and the cursor stays put. The pointer refers into
// `messages`, so the list must not change while it is used.
const Json* next_from_end(const Json& messages, std::size_t& cursor) {
  if (!messages.is_array() || cursor >= messages.size()) return nullptr;
  ++cursor;
  return &messages[messages.size() - cursor];
}

const OrderedJson* next_from_end(const std::vector<OrderedJson>& messages, std::size_t& cursor) {
  if (cursor >= messages.size()) return nullptr;
  ++cursor;
  return &messages[messages.size() - cursor];
}

template <class J>
std::optional<std::string> next_text_part_of(const J& parts, std::size_t& cursor) {
  while (parts.is_array() && cursor < parts.size()) {
    // The cursor moves past a part before it is judged, so a skipped part is not looked at again
    // on the next call.
    const J& p = parts[cursor++];
    if (!p.is_object()) continue;
    auto type = p.find("type");
    auto text = p.find("text");
    if (type == p.end() || !type->is_string() || (*type != "text" && *type != "input_text")) continue;
    if (text != p.end() && text->is_string()) return text->template get<std::string>();
  }
  return std::nullopt;
}

// `List` is a JSON array or a vector of messages; both are walked in place.
template <class List>
std::optional<std::string> prev_user_text_of(const List& messages, std::size_t& cursor) {
  while (const auto* m = next_from_end(messages, cursor)) {
    if (!m->is_object() || role_of(*m) != "user") continue;
    bool marked = false;
    for (auto k : kMarkers) marked = marked || m->contains(k);
    if (marked) continue;
    auto c = m->find("content");
    if (c == m->end()) continue;
    if (c->is_string()) return c->template get<std::string>();
    if (!c->is_array()) continue;
    std::string out;
    std::size_t at = 0;
    // Tracks whether a text part was found, not whether it had characters. A list holding one
    // empty text returns "", while a list with no text part, such as images alone, lets the walk
    // go on to an older message.
    bool any = false;
    while (auto t = next_text_part_of(*c, at)) {
      if (any) out += '\n';
      out += *t;
      any = true;
    }
    if (any) return out;
  }
  return std::nullopt;
}

// Tool results travel in messages with the role "user", so a single "tool_result" part is enough
// to rule the message out.
template <class List>
std::optional<std::size_t> next_thread_message_of(const List& messages, std::size_t& cursor) {
  while (const auto* m = next_from_end(messages, cursor)) {
    if (!m->is_object() || role_of(*m) != "user" || goal_internal(*m)) continue;
    auto c = m->find("content");
    bool tool_result = false;
    if (c != m->end() && c->is_array())
      for (const auto& p : *c)
        if (p.is_object() && p.contains("type") && p["type"] == "tool_result") tool_result = true;
    if (tool_result) continue;
    // The cursor was already advanced, so this is the index of the message just read: 5 messages
    // and cursor 2 give index 3.
    return messages.size() - cursor;
  }
  return std::nullopt;
}

}  // namespace

std::string content_text(const Json& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    // A flag instead of a test for empty output keeps the line feed after an empty first text: ""
    // and "a" give "\na". Unlike `next_text_part`, this accepts a part of any type that has a
    // "text" string.
    bool first = true;
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      auto t = part.find("text");
      if (t == part.end() || !t->is_string()) continue;
      if (!first) out += '\n';
      out += t->get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  return dump_json(content);
}

std::optional<std::string> next_transcript_line(const Json& messages, std::size_t& cursor) {
  while (const Json* m = next_from_end(messages, cursor)) {
    if (!m->is_object()) continue;
    std::string role = role_of(*m);
    if ((role != "user" && role != "assistant") || goal_internal(*m)) continue;
    // Indexing a const object needs the key to exist, hence the `contains` test; a missing
    // "content" is read as null and gives an empty text, which is skipped.
    std::string text = trim(content_text(m->contains("content") ? (*m)["content"] : Json()));
    if (text.empty()) continue;
    return fmt::format("{}: {}", role == "user" ? "Person" : "You", cut_chars(text, 600));
  }
  return std::nullopt;
}

std::optional<std::string> bullet_item_line(const std::vector<std::string>& texts, std::size_t& cursor,
                                            const std::function<bool(std::string_view)>& is_command) {
  while (cursor < texts.size()) {
    std::string t = trim(texts[cursor++]);
    // Line feeds inside the text become spaces so that each item stays on one bullet line.
    for (auto& c : t)
      if (c == '\n') c = ' ';
    // An empty `is_command` is allowed and means that nothing is filtered; calling it untested
    // would throw.
    if (t.empty() || (is_command && is_command(t))) continue;
    return fmt::format("- {}", cut_chars(t, 200));
  }
  return std::nullopt;
}

std::optional<std::string> next_text_part(const Json& parts, std::size_t& cursor) {
  return next_text_part_of(parts, cursor);
}

std::optional<std::string> prev_user_text(const Json& messages, std::size_t& cursor) {
  return prev_user_text_of(messages, cursor);
}

std::optional<std::string> prev_user_text(const std::vector<OrderedJson>& messages, std::size_t& cursor) {
  return prev_user_text_of(messages, cursor);
}

std::optional<std::size_t> next_thread_message(const Json& messages, std::size_t& cursor) {
  return next_thread_message_of(messages, cursor);
}

std::optional<std::size_t> next_thread_message(const std::vector<OrderedJson>& messages, std::size_t& cursor) {
  return next_thread_message_of(messages, cursor);
}

// Items without a string "harnessId" are passed over. An id missing from `names` is returned as it
// is, so a nullopt means the end of the list and not an unknown name.
std::optional<std::string> next_mapped_memory_item(const Json& items, std::size_t& cursor,
                                                   const std::map<std::string, std::string>& names) {
  while (items.is_array() && cursor < items.size()) {
    const Json& item = items[cursor++];
    if (!item.is_object()) continue;
    auto id = item.find("harnessId");
    if (id == item.end() || !id->is_string()) continue;
    auto it = names.find(id->get<std::string>());
    return it != names.end() ? it->second : id->get<std::string>();
  }
  return std::nullopt;
}

// Works on its own copy; the caller's message keeps the flag unless it was moved in.
Json strip_goal_internal_flag(Json message) {
  if (message.is_object()) message.erase("quonvelli_goal_internal");
  return message;
}

// Reads both shapes of a tool definition: the name at the top level first, then under "function".
// A top-level name that is not a string does not stop the second lookup.
std::optional<std::string> tool_function_name(const Json& def) {
  if (!def.is_object()) return std::nullopt;
  if (auto n = def.find("name"); n != def.end() && n->is_string()) return n->get<std::string>();
  if (auto f = def.find("function"); f != def.end() && f->is_object())
    if (auto n = f->find("name"); n != f->end() && n->is_string()) return n->get<std::string>();
  return std::nullopt;
}

OrderedJson cached_text_block(std::string_view text) {
  OrderedJson b;
  b["type"] = "text";
  b["text"] = std::string(text);
  b["cache_control"] = OrderedJson{{"type", "ephemeral"}};
  return b;
}

}  // namespace qv::providers
