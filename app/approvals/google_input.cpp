/*
 * Walks a schema and an input side by side and stops at the first missing or unsupported field.
 * Objects recurse through `properties` and arrays through `items`; value types are not compared.
 */
#include "app/approvals/google_input.h"

#include <fmt/format.h>

namespace qv::approvals {

Result<void> google_input_check(const OrderedJson& schema, const OrderedJson& input, int depth) {
  // Depth starts at 0, so level 128 is still checked and level 129 is refused, which bounds the
  // recursion.
  if (depth > 128) return fail("Google request input is too deeply nested. No request was sent.");
  if (schema.is_object()) {
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      if (!input.is_object()) return fail("Google request input must be an object. No request was sent.");
      for (const auto& name : *required) {
        if (!name.is_string()) continue;
        auto member = input.find(name.get<std::string>());
        // An explicit null counts as missing.
        if (member == input.end() || member->is_null())
          return fail(fmt::format("Missing required Google input field {}. No request was sent.", name.get<std::string>()));
      }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object() && input.is_object()) {
      auto additional = schema.find("additionalProperties");
      // Only a literal false closes the object. If the key is absent, true or a schema, unknown
      // fields pass unchecked.
      const bool closed = additional != schema.end() && additional->is_boolean() && !additional->get<bool>();
      for (auto it = input.begin(); it != input.end(); ++it) {
        if (auto p = props->find(it.key()); p != props->end()) {
          if (auto r = google_input_check(*p, it.value(), depth + 1); !r) return r;
        } else if (closed) {
          return fail(fmt::format("Unsupported Google input field {}. No request was sent.", it.key()));
        }
      }
    }
  }
  if (input.is_array()) {
    // Without `items`, elements are checked against a null schema: no field rules apply, but
    // nesting still counts.
    static const OrderedJson kNone;
    const OrderedJson* items = &kNone;
    if (schema.is_object())
      if (auto it = schema.find("items"); it != schema.end()) items = &*it;
    for (const auto& element : input)
      if (auto r = google_input_check(*items, element, depth + 1); !r) return r;
  }
  return ok();
}

}  // namespace qv::approvals
