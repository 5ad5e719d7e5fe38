/*
 * Picks text parts through a cursor the caller keeps between calls, and condenses a file's size
 * and times into one comparable string.
 */
#include "app/shared_memory/transcript_parts.h"

#include <fmt/format.h>

namespace qv::shared_memory {

namespace {

bool marked(const OrderedJson& part, const char* key) {
  auto it = part.find(key);
  return it != part.end() && it->is_boolean() && it->get<bool>();
}

// Zero and negative times become 0 before the cast, so -5 does not turn into a huge unsigned
// number.
std::uint64_t since_epoch(std::int64_t ns) { return ns > 0 ? static_cast<std::uint64_t>(ns) : 0; }

}  // namespace

std::optional<OrderedJson> next_export_text_part(ExportPartCursor& cursor) {
  while (cursor.position != cursor.end) {
    const OrderedJson& value = *cursor.position;
    // Advancing before the checks lets each `continue` move on to the next value.
    ++cursor.position;
    if (!value.is_object()) continue;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (marked(value, "synthetic") || marked(value, "ignored")) continue;
    return value;
  }
  return std::nullopt;
}

std::string origin_key(const platform::FileMeta& meta) {
  return fmt::format("{}:{}:{}", meta.size, since_epoch(meta.modified_ns), since_epoch(meta.created_ns));
}

}  // namespace qv::shared_memory
