/*
 * Converts a companion to JSON and back. Writing sets the keys one by one; reading walks the
 * object's keys, looks each up in a table that ties it to a struct member, and checks its type
 * before storing it. Required keys are checked once the walk is over. A new field has to be added
 * both to the writer and to the table, or it is lost in one direction.
 */
#include <array>
#include <optional>

#include <fmt/format.h>

#include "app/companions/companion_json.h"

namespace qv::companions {

// Touches only these three members; color, finish and avatar keep their values.
void reset_companion_face(Companion& companion) {
  companion.skin = "quon";
  companion.shape = "classic";
  companion.expression = "surprised";
}

// ---- Writing ------------------------------------------------------------------------------

OrderedJson companion_to_json(const Companion& c) {
  // `OrderedJson` keeps insertion order, so these lines fix the key order of the output.
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["name"] = c.name;
  o["color"] = c.color;
  o["expression"] = c.expression;
  o["skin"] = c.skin;
  o["shape"] = c.shape;
  o["finish"] = c.finish;
  o["theme"] = c.theme;
  o["instructions"] = c.instructions;
  o["notes"] = c.notes;
  o["provider"] = c.provider;
  o["model"] = c.model;
  o["effort"] = c.effort;
  o["voice"] = c.voice;
  o["computerUse"] = c.computer_use;
  o["codingTools"] = c.coding_tools;
  o["mcpTools"] = c.mcp_tools;
  o["connectorIds"] = c.connector_ids;
  o["tags"] = c.tags;
  o["avatar"] = c.avatar;
  return o;
}

OrderedJson companions_to_json(const std::vector<Companion>& companions) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : companions) list.push_back(companion_to_json(c));
  return list;
}

std::string companion_to_json_text(const Companion& companion) { return dump_json(companion_to_json(companion)); }

// ---- Reading ------------------------------------------------------------------------------

namespace {

enum class Kind { Text, Flag, TextList };

// `kind` tells which of the three member pointers is set; the other two are null and must not be
// followed. The helper functions below keep the two in step.
struct Field {
  std::string_view key;
  Kind kind;
  bool required;
  std::string Companion::* text = nullptr;
  bool Companion::* flag = nullptr;
  std::vector<std::string> Companion::* list = nullptr;
};

constexpr Field text_field(std::string_view key, bool required, std::string Companion::* member) {
  return Field{key, Kind::Text, required, member, nullptr, nullptr};
}
// Flags are always required: a record without "codingTools" is rejected rather than read as false.
constexpr Field flag_field(std::string_view key, bool Companion::* member) {
  return Field{key, Kind::Flag, true, nullptr, member, nullptr};
}
// Lists are always optional; an absent key leaves the struct's own initial value.
constexpr Field list_field(std::string_view key, std::vector<std::string> Companion::* member) {
  return Field{key, Kind::TextList, false, nullptr, nullptr, member};
}

// Declaration order; defaults of the optional keys are the struct's own initialisers.
const std::array<Field, 20> kFields{{
    text_field("id", true, &Companion::id),
    text_field("name", true, &Companion::name),
    text_field("color", true, &Companion::color),
    text_field("expression", true, &Companion::expression),
    text_field("skin", false, &Companion::skin),
    text_field("shape", false, &Companion::shape),
    text_field("finish", false, &Companion::finish),
    text_field("theme", true, &Companion::theme),
    text_field("instructions", true, &Companion::instructions),
    text_field("notes", true, &Companion::notes),
    text_field("provider", true, &Companion::provider),
    text_field("model", true, &Companion::model),
    text_field("effort", false, &Companion::effort),
    text_field("voice", false, &Companion::voice),
    flag_field("computerUse", &Companion::computer_use),
    flag_field("codingTools", &Companion::coding_tools),
    flag_field("mcpTools", &Companion::mcp_tools),
    list_field("connectorIds", &Companion::connector_ids),
    list_field("tags", &Companion::tags),
    text_field("avatar", false, &Companion::avatar),
}};

// Names the value found for an error text: the number 5 gives "integer `5`", while arrays and
// objects give only their kind, without their contents.
template <class J>
std::string unexpected(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.template get<bool>() ? "true" : "false");
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", dump_json(v));
  if (v.is_array()) return "sequence";
  return "map";
}

template <class J>
Error invalid_type(const J& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

// Returns none on success. A null is a wrong type even for an optional key, so such a key has to
// be left out, not set to null.
template <class J>
std::optional<Error> read_field(const Field& f, const J& v, Companion& out) {
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) return invalid_type(v, "a string");
      out.*f.text = v.template get<std::string>();
      return std::nullopt;
    case Kind::Flag:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      out.*f.flag = v.template get<bool>();
      return std::nullopt;
    case Kind::TextList: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // Collected aside, so the member is replaced only after every item has proved to be a
      // string.
      std::vector<std::string> items;
      for (const auto& item : v) {
        if (!item.is_string()) return invalid_type(item, "a string");
        items.push_back(item.template get<std::string>());
      }
      out.*f.list = std::move(items);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Type errors surface during the walk and missing keys after it, so a record with both faults
// reports the type error.
template <class J>
Result<Companion> read_companion(const J& value) {
  if (!value.is_object()) return invalid_type(value, "struct Companion");
  Companion out;
  std::array<bool, kFields.size()> seen{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // A key that matches no table entry falls through the loop and is ignored.
      if (kFields[i].key != it.key()) continue;
      if (auto err = read_field(kFields[i], it.value(), out)) return std::move(*err);
      seen[i] = true;
      break;
    }
  }
  // Reports only the first missing key, in table order.
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", kFields[i].key));
  return out;
}

}  // namespace

// `Json` and `OrderedJson` are separate types, so each gets an overload over the same template.
Result<Companion> companion_from_json(const OrderedJson& value) { return read_companion(value); }
Result<Companion> companion_from_json(const Json& value) { return read_companion(value); }

// Text that does not parse returns the parser's error before any field is looked at.
Result<Companion> companion_from_json_text(std::string_view text) {
  auto parsed = parse_ordered_json(text, "the companion");
  if (!parsed) return std::move(parsed).error();
  return read_companion(*parsed);
}

}  // namespace qv::companions
