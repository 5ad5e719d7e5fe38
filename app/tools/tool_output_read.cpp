/*
 * Finds an earlier tool result by its call id, flattens it to text and returns one slice of it as
 * JSON. Messages are accepted in two shapes: a whole message with the role "tool", or a
 * "tool_result" block inside a content list. Positions are counted in characters and turned into
 * byte positions only to cut the text, so a slice never splits a UTF-8 sequence.
 */
#include "app/tools/tool_output_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/core/utf8.h"

namespace qv::tools {

namespace {

std::string error_result(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return dump_json(o);
}

bool text_equals(const OrderedJson& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The result's content, newest message first; within a message the message itself, then
// the blocks of its content list in order.
const OrderedJson* find_result(const std::vector<OrderedJson>& messages, std::string_view id) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->is_object()) continue;
    auto content = m->find("content");
    // The first match ends the search: if it has no content, null is returned and older messages
    // with the same id are not tried.
    if (text_equals(*m, "role", "tool") && text_equals(*m, "tool_call_id", id))
      return content != m->end() ? &*content : nullptr;
    if (content == m->end() || !content->is_array()) continue;
    for (const auto& block : *content) {
      if (!block.is_object() || !text_equals(block, "type", "tool_result") || !text_equals(block, "tool_use_id", id))
        continue;
      auto inner = block.find("content");
      return inner != block.end() ? &*inner : nullptr;
    }
  }
  return nullptr;
}

// A string as it is, a list of blocks as their text parts joined by line feeds, null as empty;
// anything else has no text.
std::optional<std::string> content_text(const OrderedJson& content) {
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    // A block without a type still counts as text if it has a text member; one with another type
    // is skipped.
    if (type != block.end() && !(type->is_string() && type->get_ref<const std::string&>() == "text")) continue;
    auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    // A flag, not a test for empty output, so an empty first part still counts: "" and "a" give
    // "\na".
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// Strings, fractions and negative numbers give nothing, so the caller falls back to its default.
std::optional<std::uint64_t> whole_number(const OrderedJson& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read first, since one above the signed 64-bit maximum would not fit the
  // read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto n = it->get<std::int64_t>();
  return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
}

// The byte position of character `chars` (or the end).
std::size_t byte_at(std::string_view text, std::uint64_t chars) {
  std::size_t i = 0;
  for (; i < text.size() && chars > 0; --chars) {
    // Steps over the lead byte, then the continuation bytes (10xxxxxx). For "héy" and 2
    // characters, "h" takes byte 0 and "é" bytes 1 and 2, giving 3.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

std::string run_tool_output_read(const std::vector<OrderedJson>& messages, const OrderedJson& arguments) {
  std::string id;
  if (arguments.is_object())
    if (auto it = arguments.find("id"); it != arguments.end() && it->is_string()) id = trim(it->get<std::string>());
  if (id.empty()) return error_result("Provide the id named in the elided stub.");
  const OrderedJson* found = find_result(messages, id);
  std::optional<std::string> text = found != nullptr ? content_text(*found) : std::nullopt;
  if (!text) return error_result("No earlier tool result has this id in this conversation.");
  const std::uint64_t total = utf8_length(*text);
  const std::uint64_t offset = whole_number(arguments, "offset").value_or(0);
  // An empty result is exempt, because even offset 0 would count as past its end; it answers with
  // empty content.
  if (!text->empty() && offset >= total) return error_result(fmt::format("offset {} is past the end ({} chars).", offset, total));
  std::uint64_t limit = whole_number(arguments, "limit").value_or(kToolOutputDefaultLimit);
  // A limit of 0 becomes 1, so a read of remaining text always moves forward.
  limit = std::clamp<std::uint64_t>(limit, 1, kToolOutputMaxLimit);
  std::size_t from = byte_at(*text, offset);
  std::string_view rest = std::string_view(*text).substr(from);
  std::string_view slice = rest.substr(0, byte_at(rest, limit));
  const std::uint64_t end = offset + utf8_length(slice);
  OrderedJson o = OrderedJson::object();
  o["id"] = id;
  o["offset"] = offset;
  o["total"] = total;
  o["content"] = slice;
  // Passing this back as `offset` continues the read. With 20,000 characters and the default
  // limit, reads at 0, 8,000 and 16,000 give 8,000, 16,000 and then null.
  o["next_offset"] = end < total ? OrderedJson(end) : OrderedJson(nullptr);
  return dump_json(o);
}

}  // namespace qv::tools
