/*
 * Brings a model's tool arguments into the shape the tool's schema asks for, then tests them. Text
 * is first parsed to an object, then values are repaired property by property, then the call is
 * checked. The check converts nothing, so a loosely typed value passes only if it was repaired
 * before. A repair that does not fit exactly leaves the value as it was, and the check then names
 * the field.
 */
#include "app/tools/call_check.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::tools {
namespace {

// Returns a pointer into the schema, so the schema must outlive its use. Null means there are no
// properties to go by, and both callers then leave the values alone.
const OrderedJson* properties_of(const OrderedJson& schema) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find("properties");
  if (it == schema.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A "type" given as a list, such as ["string", "null"], also yields null, so that property is
// neither repaired nor type-checked.
const std::string* type_of(const OrderedJson& property) {
  if (!property.is_object()) return nullptr;
  auto it = property.find("type");
  if (it == property.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const OrderedJson* enum_of(const OrderedJson& property) {
  if (!property.is_object()) return nullptr;
  auto it = property.find("enum");
  if (it == property.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Goes by the stored form, not the value: 3.0 counts as a fraction form although it is whole.
bool has_fraction_form(const OrderedJson& v) { return v.is_number_float(); }

// The digits after one optional sign: a "+" is passed over, and a second sign makes no number.
const char* after_plus(const char* first, const char* last) {
  // std::from_chars takes a leading minus but no plus. "+5" is read from the 5, while "+-5" gives
  // null, since skipping the plus would let it pass as -5.
  if (first == last || *first != '+') return first;
  ++first;
  return first != last && (*first == '-' || *first == '+') ? nullptr : first;
}

// An empty result means the value stays as it is, either because it already fits or because no
// exact conversion exists.
std::optional<OrderedJson> repaired(const std::string& type, const OrderedJson& value) {
  if (type == "string") {
    if (value.is_boolean()) return OrderedJson(value.get<bool>() ? "true" : "false");
    if (value.is_number()) return OrderedJson(value.dump());
    return std::nullopt;
  }
  if (type == "integer" && has_fraction_form(value)) {
    double d = value.get<double>();
    // Below 9e15 a double still holds each whole number exactly, and the cast stays in range. 3.0
    // becomes 3; 3.5 is left and fails the later check.
    if (std::fabs(d) < 9e15 && std::trunc(d) == d) return OrderedJson(static_cast<std::int64_t>(d));
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (type == "array" || type == "object") {
    OrderedJson parsed = parse_ordered_json_or_discarded(text);
    // The parsed kind must match the wanted one: "[1,2]" becomes an array, but "{}" for an array
    // property stays a text.
    if ((type == "array" && parsed.is_array()) || (type == "object" && parsed.is_object())) return parsed;
    return std::nullopt;
  }
  const std::string trimmed = trim(text);
  if (type == "number") {
    // Decimal forms only, whatever the C locale: a hexadecimal text stays a text.
    const char* last = trimmed.data() + trimmed.size();
    const char* first = after_plus(trimmed.data(), last);
    if (first == nullptr) return std::nullopt;
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
    // The whole text must be used up: "12abc" stops early and "0x10" stops at the x. from_chars
    // also reads "inf" and "nan", which JSON cannot hold, hence the finiteness test.
    if (first == last || ec != std::errc() || ptr != last || !std::isfinite(d)) return std::nullopt;
    return OrderedJson(d);
  }
  if (type == "boolean") {
    const std::string lower = to_lower(trimmed);
    if (lower == "true") return OrderedJson(true);
    if (lower == "false") return OrderedJson(false);
    return std::nullopt;
  }
  if (type == "integer") {
    std::int64_t n = 0;
    const char* last = trimmed.data() + trimmed.size();
    const char* first = after_plus(trimmed.data(), last);
    if (first == nullptr) return std::nullopt;
    auto [ptr, ec] = std::from_chars(first, last, n);
    // "7.0" stops at the point and stays a text, as does a number beyond 64 bits.
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    return OrderedJson(n);
  }
  return std::nullopt;
}

bool type_met(const std::string& type, const OrderedJson& value) {
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "object") return value.is_object();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  // 3.0 is stored as a float and fails here unless it was repaired to 3 first.
  if (type == "integer") return value.is_number_integer();
  if (type == "null") return value.is_null();
  return true;  // other types are not tested
}

bool contains(const OrderedJson& list, const OrderedJson& value) {
  // Texts must match in letter case here; the looser comparison belongs to the repair.
  for (const auto& item : list)
    if (item == value) return true;
  return false;
}

}  // namespace

OrderedJson parse_argument_text(OrderedJson arguments) {
  if (!arguments.is_string()) return arguments;
  OrderedJson parsed = parse_ordered_json_or_discarded(arguments.get_ref<const std::string&>());
  if (parsed.is_object()) return parsed;
  // A text that is no JSON, or holds something other than an object, stays a text, and
  // check_tool_call refuses it.
  return arguments;
}

void repair_tool_arguments(const OrderedJson& input_schema, OrderedJson& arguments) {
  const OrderedJson* properties = properties_of(input_schema);
  if (properties == nullptr || !arguments.is_object()) return;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    auto property = properties->find(it.key());
    if (property == properties->end()) continue;
    const std::string* type = type_of(*property);
    // Skips the enum repair too, so an enum without a single named type must be matched exactly by
    // the model.
    if (type == nullptr) continue;
    // The type repair goes first so that its result can meet the enum: a 1 for a string property
    // becomes "1" and is then looked up.
    if (auto fixed = repaired(*type, it.value())) it.value() = std::move(*fixed);
    const OrderedJson* values = enum_of(*property);
    if (values == nullptr || !it.value().is_string() || contains(*values, it.value())) continue;
    const std::string wanted = trim(it.value().get_ref<const std::string&>());
    for (const auto& item : *values) {
      if (item.is_string() && ascii_iequals(item.get_ref<const std::string&>(), wanted)) {
        // Takes the schema's own spelling: " Celsius" becomes "celsius" if that is listed. The
        // first match wins, and a value without one is left for the check.
        it.value() = item;
        break;
      }
    }
  }
}

std::optional<std::string> check_tool_call(const ToolList& list, std::string_view name, const OrderedJson& arguments) {
  const ToolEntry* entry = find_tool(list, name);
  if (entry == nullptr) return fmt::format("Tool {} is unavailable in this turn.", name);
  if (!arguments.is_object()) return std::string("Tool arguments must be a JSON object. No action was taken.");
  const OrderedJson* schema = nullptr;
  if (entry->definition->is_object())
    if (auto it = entry->definition->find("input_schema"); it != entry->definition->end()) schema = &*it;
  // A tool without a usable schema accepts any object.
  if (schema == nullptr || !schema->is_object()) return std::nullopt;
  if (auto required = schema->find("required"); required != schema->end() && required->is_array()) {
    // Only presence counts here: a key holding null is present, and its value is judged by the
    // type test below.
    for (const auto& key : *required)
      if (key.is_string() && !arguments.contains(key.get_ref<const std::string&>()))
        return fmt::format("Tool {} requires {}. No action was taken.", name, key.get_ref<const std::string&>());
  }
  const OrderedJson* properties = properties_of(*schema);
  if (properties == nullptr) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kTested{"array", "string", "object", "number", "boolean", "integer",
                                                           "null"};
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    auto property = properties->find(it.key());
    // Arguments the schema does not describe pass untested.
    if (property == properties->end()) continue;
    if (const std::string* type = type_of(*property);
        type != nullptr && std::find(kTested.begin(), kTested.end(), *type) != kTested.end() && !type_met(*type, it.value()))
      return fmt::format("Tool {} field {} must be {}. No action was taken.", name, it.key(), OrderedJson(*type).dump());
    // Applies whatever the type, so an enum without a type is still enforced.
    if (const OrderedJson* values = enum_of(*property); values != nullptr && !contains(*values, it.value()))
      return fmt::format("Tool {} field {} must be one of {}. No action was taken.", name, it.key(), values->dump());
  }
  return std::nullopt;
}

}  // namespace qv::tools
