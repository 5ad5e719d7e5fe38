#pragma once
// Reading one member of a JSON object that may not be an object at all, as the readers of
// stored messages and tool results do.

#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv {

// The member `key` of an object; none when `object` is not an object or lacks it.
inline const OrderedJson* json_value_at(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

// The text member `key` of an object; none when it is missing or not a string.
inline const std::string* json_text_at(const OrderedJson& object, std::string_view key) {
  const OrderedJson* value = json_value_at(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace qv
