#pragma once
// Internal to the settings area: a small JSON tree that keeps an object's members in file
// order, repeated keys included, so the readers can refuse a key given twice; and the
// writers of the two text forms of settings.json (pretty for the file, compact for the
// windows), with their own number and string layout.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::settings::detail {

struct JValue {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<JValue> items;
  std::vector<std::pair<std::string, JValue>> members;

  // Defined below the class: clang builds the member vectors only once JValue is complete.
  JValue();

  bool is_null() const { return kind == Kind::null; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_string() const { return kind == Kind::string; }
  bool is_number() const {
    return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::floating;
  }

  static JValue null() { return {}; }
  static JValue boolean(bool v) {
    JValue j;
    j.kind = Kind::boolean;
    j.b = v;
    return j;
  }
  static JValue unsigned_integer(std::uint64_t v) {
    JValue j;
    j.kind = Kind::unsigned_integer;
    j.u = v;
    return j;
  }
  static JValue floating(double v) {
    JValue j;
    j.kind = Kind::floating;
    j.f = v;
    return j;
  }
  static JValue string(std::string v) {
    JValue j;
    j.kind = Kind::string;
    j.s = std::move(v);
    return j;
  }
  static JValue array() {
    JValue j;
    j.kind = Kind::array;
    return j;
  }
  static JValue object() {
    JValue j;
    j.kind = Kind::object;
    return j;
  }
};

inline JValue::JValue() = default;

// Parses one JSON value that may be followed by nothing but JSON white space. A byte order
// mark is not JSON and fails like any other stray byte.
Result<JValue> parse_jvalue(std::string_view text);

// The same tree from an already parsed value (it cannot hold repeated keys).
JValue jvalue_from_json(const Json& value);

// The same value with repeated keys collapsed, the later one winning, at every level.
JValue collapse_repeated_keys(const JValue& value);

// The text forms: compact (no white space outside strings) or pretty (two-space indent).
std::string write_jvalue(const JValue& value, bool pretty);

// Shortest text that reads back to `v`, always with a fraction or an exponent (1.0, 1e-7);
// not finite gives "null".
std::string format_double(double v);

}  // namespace qv::settings::detail
