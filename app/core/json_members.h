#pragma once
// Reading one member of a JSON object that may not be an object at all, as the readers of
// stored messages and tool results do.

#include <optional>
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

// A copy of the text member `key`; "" when `object` is not an object or the member is missing
// or not a string. `J` is `Json` or `OrderedJson`.
template <class J>
std::string string_member_or_empty(const J& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// The same, none in those cases.
template <class J>
std::optional<std::string> optional_string_member(const J& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

// The text member `key`; `fallback` when `object` is not an object or the member is missing
// or not a string.
template <class J>
std::string string_member_or(const J& object, std::string_view key, std::string fallback) {
  if (auto text = optional_string_member(object, key)) return std::move(*text);
  return fallback;
}

// The boolean member `key`; `fallback` when `object` is not an object or the member is
// missing or not a boolean.
template <class J>
bool bool_member_or(const J& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->template get<bool>() : fallback;
}

}  // namespace qv
