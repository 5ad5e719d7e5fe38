/*
 * Turns a stored GraphQL operation and a caller's JSON arguments into a request body, refusing
 * whatever the saved introspection result does not allow. Supplied arguments are type-checked
 * first and become variables. An object result then gets a selection, which is parsed and walked
 * against the schema before being pasted into the query text. Literals inside a selection are
 * converted to JSON so that they pass through the same type check as the arguments. The walkers
 * hold references and pointers into the introspection document, so it must outlive the call.
 * Failures return early, and no partial body is produced.
 */
#include "app/connectors/graphql_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/connectors/connector_graphql.h"

namespace qv::connectors {

namespace {

// Returns a shared static null for a missing key or a non-object, so lookups can be chained
// through absent levels without a test at each step. The reference points into `object` otherwise,
// so `object` must not be a temporary that dies before the result is used.
const OrderedJson& member_or_null(const OrderedJson& object, std::string_view key) {
  static const OrderedJson kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The type test comes first because `get_ref` to a string throws on any other JSON type; a null or
// a number simply compares unequal.
bool text_equals(const OrderedJson& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The entry of the array `list` whose "name" is `name`.
const OrderedJson* named_entry(const OrderedJson& list, std::string_view name) {
  // The result points into `list` and stays valid only as long as that array does. A list that is
  // absent reads as null and gives no entry, and if a name occurs twice the first one wins.
  if (!list.is_array()) return nullptr;
  for (const auto& entry : list)
    if (text_equals(member_or_null(entry, "name"), name)) return &entry;
  return nullptr;
}

bool kind_is(const OrderedJson& type, std::string_view kind) { return text_equals(member_or_null(type, "kind"), kind); }

// Expects the type's own description, not a reference to it: a reference wrapped in NON_NULL or
// LIST is not a leaf here, which is why callers resolve the named type first.
bool is_leaf(const OrderedJson& type) { return kind_is(type, "ENUM") || kind_is(type, "SCALAR"); }

// A non-null type without a default: the caller must write it.
bool needs_value(const OrderedJson& entry) {
  // Introspection reports an absent default as null, so a missing key and an explicit null count
  // the same. A type such as `Int!` with a default of "10" may be left out.
  return kind_is(member_or_null(entry, "type"), "NON_NULL") && member_or_null(entry, "defaultValue").is_null();
}

// For "  id name\n", `from` is 2 and the last kept index is 8, so 8 - 2 + 1 = 7 characters remain.
// Text that is all whitespace gives an empty string, which the request builder treats as no
// selection.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t from = text.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return {};
  return std::string(text.substr(from, text.find_last_not_of(kSpace) - from + 1));
}

// Checks a value against a type name with its wrappers already removed. The value is never null
// here, because `check_input_value` settles nulls before calling. Input objects recurse back into
// that method with `depth + 1`, so self-referring input types stay bounded by its depth limit.
Result<void> check_named_value(const OrderedJson& value, const std::string& name, const OrderedJson& schema,
                               int depth) {
  const auto mismatch = [&name] { return fail(fmt::format("A GraphQL argument does not match type {}.", name)); };
  if (name == "ID") {
    // `is_number_integer` is also true for unsigned numbers, so they are tested first: read as a
    // signed 64-bit value, one above the signed maximum would wrap to a negative.
    if (value.is_number_unsigned())
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? ok()
                 : mismatch();
    if (value.is_string() || value.is_number_integer()) return ok();
    return mismatch();
  }
  if (name == "Int") {
    // Int is 32 bits in GraphQL: 2147483647 passes and 2147483648 is refused. Both the unsigned
    // and the signed branch are needed, since the same positive number can be stored either way in
    // JSON.
    if (value.is_number_unsigned())
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                 ? ok()
                 : mismatch();
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()
                 ? ok()
                 : mismatch();
    }
    return mismatch();
  }
  // Whole numbers are accepted too, so 3 is a valid Float.
  if (name == "Float") return value.is_number() ? ok() : mismatch();
  if (name == "String") return value.is_string() ? ok() : mismatch();
  if (name == "Boolean") return value.is_boolean() ? ok() : mismatch();

  // The built-in scalars were answered above, so the schema is searched only for other names, and
  // a name it does not resolve ends the check with that error.
  ASSIGN_OR_RETURN(const OrderedJson* type, find_graphql_type(schema, name));
  if (kind_is(*type, "ENUM")) {
    // Enum values are compared as JSON, so the value must be a string spelled exactly like a
    // listed name. An entry without a name reads as null and cannot match, because the value is
    // not null.
    const OrderedJson& values = member_or_null(*type, "enumValues");
    if (values.is_array())
      for (const auto& entry : values)
        if (member_or_null(entry, "name") == value) return ok();
    return mismatch();
  }
  if (kind_is(*type, "INPUT_OBJECT")) {
    if (!value.is_object()) return fail("A GraphQL input object has the wrong type.");
    const OrderedJson& fields = member_or_null(*type, "inputFields");
    if (!fields.is_array()) return fail("GraphQL input fields are missing.");
    // Two passes are needed: this one refuses keys the type does not declare, and the next one
    // finds declared fields that were left out.
    for (const auto& [key, _] : value.items())
      if (named_entry(fields, key) == nullptr) return fail("An unknown GraphQL input field was supplied.");
    for (const auto& field : fields) {
      const OrderedJson& field_name = member_or_null(field, "name");
      if (!field_name.is_string()) return fail("GraphQL input field has no name.");
      auto given = value.find(field_name.get_ref<const std::string&>());
      // A field that is present, even as null, is judged by its type; only an absent field falls
      // through to the required test. A field that is absent but has a default is accepted.
      if (given != value.end()) {
        RETURN_IF_ERROR(check_input_value(*given, member_or_null(field, "type"), schema, depth + 1));
      } else if (needs_value(field)) {
        return fail(fmt::format("Missing GraphQL input field {}.", field_name.get_ref<const std::string&>()));
      }
    }
    return ok();
  }
  return ok();  // a custom scalar takes any value
}


}  // namespace

// Peels one NON_NULL or LIST wrapper per call until a named type is left. Each wrapper and each
// nested value costs one level: for `[Int!]!` with [1, 2], the outer NON_NULL is at depth 0, the
// LIST at 1, each item's NON_NULL at 2 and Int at 3.
Result<void> check_input_value(const OrderedJson& value, const OrderedJson& type_reference, const OrderedJson& schema,
                               int depth) {
  if (depth > kMaxGraphqlValueDepth) return fail("GraphQL arguments are too deeply nested.");
  // Null must be settled before any unwrapping, since it is acceptable at every type except
  // NON_NULL.
  if (value.is_null()) {
    if (kind_is(type_reference, "NON_NULL")) return fail("A required GraphQL argument cannot be null.");
    return ok();
  }
  if (kind_is(type_reference, "NON_NULL"))
    return check_input_value(value, member_or_null(type_reference, "ofType"), schema, depth + 1);
  if (kind_is(type_reference, "LIST")) {
    const OrderedJson& item_type = member_or_null(type_reference, "ofType");
    // GraphQL lets a single value stand for a list of one, so 5 is accepted for `[Int]` and
    // checked as an Int.
    if (!value.is_array()) return check_input_value(value, item_type, schema, depth + 1);
    for (const auto& item : value) RETURN_IF_ERROR(check_input_value(item, item_type, schema, depth + 1));
    return ok();
  }
  ASSIGN_OR_RETURN(auto name, named_type_of(type_reference));
  return check_named_value(value, name, schema, depth);
}

// Converts a parsed literal to JSON, recursively for lists and objects, so that
// `check_input_value` can judge it. A variable anywhere inside makes the whole conversion fail:
// the query declares only variables for the operation's own arguments.
Result<OrderedJson> selection_value_json(const graphql::Value& value) {
  using Kind = graphql::Value::Kind;
  switch (value.kind) {
    case Kind::variable:
      return fail("Selection arguments cannot reference undeclared variables.");
    case Kind::integer: {
      std::int64_t v = 0;
      const char* end = value.text.data() + value.text.size();
      // Both conditions matter: `ec` catches overflow, and `at == end` makes sure the whole text
      // was consumed. 9223372036854775808 is one too large and falls through to the floating-point
      // reading, which the Int and ID checks then refuse.
      if (auto [at, ec] = std::from_chars(value.text.data(), end, v); ec == std::errc() && at == end)
        return OrderedJson(v);
      // Beyond 64 bits: the nearest number, as a float would be.
      return OrderedJson(std::strtod(value.text.c_str(), nullptr));
    }
    case Kind::floating: {
      const double v = std::strtod(value.text.c_str(), nullptr);
      // JSON has no infinity, so a literal such as 1e999 becomes null, which a NON_NULL argument
      // refuses.
      if (!std::isfinite(v)) return OrderedJson(nullptr);
      return OrderedJson(v);
    }
    case Kind::string:
    // An enum literal becomes a plain string because the enum check compares JSON strings with the
    // listed names.
    case Kind::enumeration:
      return OrderedJson(value.text);
    case Kind::boolean:
      return OrderedJson(value.boolean);
    case Kind::null:
      return OrderedJson(nullptr);
    case Kind::list: {
      OrderedJson out = OrderedJson::array();
      for (const auto& item : value.items) {
        ASSIGN_OR_RETURN(auto converted, selection_value_json(item));
        out.push_back(std::move(converted));
      }
      return out;
    }
    case Kind::object: {
      std::vector<const graphql::Member*> sorted;
      for (const auto& m : value.members) sorted.push_back(&m);
      // The sort is stable so that repeated names keep their written order and the last one wins
      // in the assignment below: `{b: 1, a: 2, a: 3}` becomes a = 3, b = 1.
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
      OrderedJson out = OrderedJson::object();
      for (const auto* m : sorted) {
        ASSIGN_OR_RETURN(auto converted, selection_value_json(m->value));
        out[m->name] = std::move(converted);
      }
      return out;
    }
  }
  return fail("The GraphQL selection is invalid.");
}

// Starts from `__typename`, which keeps the selection non-empty even for a type without usable
// fields, such as a union. A field whose type cannot be resolved fails the whole default instead
// of being skipped.
Result<std::string> default_selection(const OrderedJson& type, const OrderedJson& schema) {
  std::vector<std::string> names{"__typename"};
  const OrderedJson& fields = member_or_null(type, "fields");
  if (fields.is_array()) {
    for (const auto& field : fields) {
      // `__typename` already counts as one name, so at most 19 fields follow it.
      if (names.size() >= kDefaultSelectionNames) break;
      const OrderedJson& args = member_or_null(field, "args");
      bool needs_argument = false;
      if (args.is_array())
        for (const auto& arg : args) needs_argument = needs_argument || needs_value(arg);
      if (needs_argument) continue;
      ASSIGN_OR_RETURN(auto named, named_type_of(member_or_null(field, "type")));
      ASSIGN_OR_RETURN(const OrderedJson* found, find_graphql_type(schema, named));
      const OrderedJson& name = member_or_null(field, "name");
      if (is_leaf(*found) && name.is_string()) names.push_back(name.get<std::string>());
    }
  }
  return fmt::format("{}", fmt::join(names, " "));
}

// Walks the selection alongside the schema, with `type` being the type the current braces apply
// to. `items` is passed by reference and shared by the whole recursion, so the limit covers the
// complete selection and not each level; the caller starts it at 0.
Result<void> check_selection(const graphql::SelectionSet& set, const OrderedJson& type, const OrderedJson& schema,
                             int depth, int& items) {
  using Kind = graphql::Selection::Kind;
  if (depth >= kMaxGraphqlSelectionDepth) return fail("The GraphQL selection is too deep.");
  for (const auto& item : set.items) {
    if (++items > kMaxGraphqlSelectionItems) return fail("The GraphQL selection exceeds 200 fields.");
    switch (item.kind) {
      case Kind::field: {
        if (item.directives > 0) return fail("Selection directives are not supported yet.");
        // `__typename` is a meta-field that introspection does not list among a type's fields, so
        // it has to be let through before the lookup. The `break` leaves the switch, and the loop
        // goes on with the next item.
        if (item.name == "__typename" && item.arguments.empty() && !item.selection) break;
        const OrderedJson* entry = named_entry(member_or_null(type, "fields"), item.name);
        if (entry == nullptr) return fail("A selected GraphQL field is not part of this tool's return type.");
        const OrderedJson& args = member_or_null(*entry, "args");
        for (const auto& written : item.arguments) {
          const OrderedJson* arg = named_entry(args, written.name);
          if (arg == nullptr) return fail("Unknown argument in GraphQL selection.");
          ASSIGN_OR_RETURN(auto value, selection_value_json(written.value));
          // Depth restarts at 0 because the nesting of an argument value is limited separately
          // from the nesting of the selection.
          RETURN_IF_ERROR(check_input_value(value, member_or_null(*arg, "type"), schema, 0));
        }
        if (args.is_array())
          for (const auto& arg : args) {
            // The loop above judges only arguments that were written; this one looks for required
            // arguments that were left out.
            if (!needs_value(arg)) continue;
            const OrderedJson& name = member_or_null(arg, "name");
            const bool written = std::any_of(item.arguments.begin(), item.arguments.end(),
                                             [&](const graphql::Argument& a) { return text_equals(name, a.name); });
            if (!written) return fail("A selected GraphQL field needs a required argument.");
          }
        ASSIGN_OR_RETURN(auto named, named_type_of(member_or_null(*entry, "type")));
        ASSIGN_OR_RETURN(const OrderedJson* found, find_graphql_type(schema, named));
        // Equal truth values mean a mismatch: a scalar or enum with braces, or an object without
        // them.
        if (is_leaf(*found) == item.selection.has_value())
          return fail("GraphQL scalar and object selections do not match their return types.");
        if (item.selection) RETURN_IF_ERROR(check_selection(*item.selection, *found, schema, depth + 1, items));
        break;
      }
      case Kind::fragment_spread:
        return fail("Use inline fragments; standalone fragment definitions are not allowed in a tool selection.");
      case Kind::inline_fragment: {
        if (item.directives > 0) return fail("Selection directives are not supported yet.");
        if (!item.type_condition) {
          RETURN_IF_ERROR(check_selection(*item.selection, type, schema, depth + 1, items));
          break;
        }
        const std::string& condition = *item.type_condition;
        // The condition may name the current type itself or, for an interface or union, one of its
        // possible types. The fragment's fields are then checked against the named type, not the
        // enclosing one.
        const bool admitted = text_equals(member_or_null(type, "name"), condition) ||
                              named_entry(member_or_null(type, "possibleTypes"), condition) != nullptr;
        if (!admitted) return fail("An inline fragment is outside the tool's return types.");
        ASSIGN_OR_RETURN(const OrderedJson* found, find_graphql_type(schema, condition));
        RETURN_IF_ERROR(check_selection(*item.selection, *found, schema, depth + 1, items));
        break;
      }
    }
  }
  return ok();
}

// Builds the query from the stored operation but checks it against the document as it is now, so a
// root field or argument that has since disappeared is refused here and not sent.
Result<OrderedJson> graphql_request_body(const ApiOperation& operation, const OrderedJson& arguments,
                                         const OrderedJson& document) {
  if (!operation.graphql) return fail("GraphQL root field no longer exists.");
  const GraphqlOperation& op = *operation.graphql;
  ASSIGN_OR_RETURN(const OrderedJson* schema, graphql_schema_root(document));
  // The introspection result names its root types under keys such as "queryType", so a root of
  // "query" leads to that key.
  const OrderedJson& root_name = member_or_null(member_or_null(*schema, op.root + "Type"), "name");
  if (!root_name.is_string()) return fail("GraphQL root type is missing.");
  ASSIGN_OR_RETURN(const OrderedJson* root, find_graphql_type(*schema, root_name.get_ref<const std::string&>()));
  const OrderedJson* field = named_entry(member_or_null(*root, "fields"), op.field);
  if (field == nullptr) return fail("GraphQL root field no longer exists.");

  std::vector<std::string> declarations, uses;
  OrderedJson variables = OrderedJson::object();
  for (const auto& argument : op.arguments) {
    auto given = arguments.is_object() ? arguments.find("arg_" + argument.name) : arguments.end();
    if (!arguments.is_object() || given == arguments.end()) {
      // An optional argument that was not supplied is left out of the declarations, the uses and
      // the variables alike, so the server applies its own default. A supplied null is not the
      // same as absent and goes through the type check.
      if (argument.required) return fail(fmt::format("Missing GraphQL argument {}.", argument.name));
      continue;
    }
    const OrderedJson* entry = named_entry(member_or_null(*field, "args"), argument.name);
    if (entry == nullptr) return fail("GraphQL argument no longer exists.");
    RETURN_IF_ERROR(check_input_value(*given, member_or_null(*entry, "type"), *schema, 0));
    declarations.push_back(fmt::format("${}: {}", argument.name, argument.type_text));
    uses.push_back(fmt::format("{}: ${}", argument.name, argument.name));
    // The value travels in `variables` and never enters the query text, so no quoting or escaping
    // is needed.
    variables[argument.name] = *given;
  }

  ASSIGN_OR_RETURN(const OrderedJson* result, find_graphql_type(*schema, op.return_type));
  std::string selection;
  // A scalar or enum result takes no braces in GraphQL, so any "select" argument is ignored for
  // it.
  if (!is_leaf(*result)) {
    std::string chosen;
    if (const OrderedJson& select = member_or_null(arguments, "select"); select.is_string())
      chosen = trimmed(select.get_ref<const std::string&>());
    ASSIGN_OR_RETURN(auto fallback, default_selection(*result, *schema));
    if (chosen.empty()) chosen = std::move(fallback);
    if (chosen.size() > kMaxGraphqlSelectionBytes) return fail("The GraphQL selection is too long.");
    auto parsed = graphql::parse_executable_document("{ " + chosen + " }", kGraphqlParserNesting);
    if (!parsed) return fail("The GraphQL selection is invalid.");
    // The added braces do not by themselves keep the text to one selection: `id } mutation { x`
    // parses as two definitions, which the count refuses.
    if (parsed->definitions.size() != 1 || parsed->definitions.front().kind != graphql::Definition::Kind::shorthand)
      return fail("A selection cannot add another GraphQL operation.");
    int items = 0;
    RETURN_IF_ERROR(check_selection(parsed->definitions.front().selection, *result, *schema, 0, items));
    selection = " { " + chosen + " }";
  }

  // An empty list must give no parentheses at all, since `()` is not valid GraphQL.
  const auto joined = [](const std::vector<std::string>& parts) {
    return parts.empty() ? std::string() : fmt::format("({})", fmt::join(parts, ", "));
  };
  OrderedJson body = OrderedJson::object();
  // With root "query", field "user", an argument `id` of type `ID!` and the selection `name`, this
  // gives `query Quonvelli($id: ID!) { user(id: $id) { name } }`.
  body["query"] = fmt::format("{} Quonvelli{} {{ {}{}{} }}", op.root, joined(declarations), op.field, joined(uses),
                              selection);
  body["variables"] = std::move(variables);
  body["operationName"] = "Quonvelli";
  return body;
}

}  // namespace qv::connectors
