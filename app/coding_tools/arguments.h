#pragma once
// How every coding tool reads its model-written arguments: by name only from an object, a
// text only from a JSON string, a count only from a non-negative whole number, a switch only
// from a JSON boolean. Anything else reads as absent. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/tools/dispatch.h"

namespace qv::coding_tools {

inline const OrderedJson* argument(const OrderedJson& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(name);
  return found == arguments.end() ? nullptr : &*found;
}

inline std::optional<std::string> text_argument(const OrderedJson& arguments, std::string_view name) {
  const OrderedJson* value = argument(arguments, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

inline std::string text_or_empty(const OrderedJson& arguments, std::string_view name) {
  return text_argument(arguments, name).value_or(std::string());
}

inline std::optional<std::uint64_t> count_argument(const OrderedJson& arguments, std::string_view name) {
  const OrderedJson* value = argument(arguments, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (d >= 0 && d < 9007199254740992.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

inline bool switch_argument(const OrderedJson& arguments, std::string_view name) {
  const OrderedJson* value = argument(arguments, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The text in double quotes, with quotes, backslashes and control characters escaped.
inline std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\u{";
      if (u >= 16) out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
      out += "}";
    } else {
      out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

// The result's text is the value's compact JSON.
inline tools::ToolResult json_result(const OrderedJson& value) { return tools::ToolResult{value.dump(), std::nullopt}; }

}  // namespace qv::coding_tools
