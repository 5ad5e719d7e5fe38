/*
 * Turns a GraphQL introspection result into one operation for each query and mutation field, with
 * a JSON Schema for its arguments. The schema object is located first, then a Reader indexes its
 * types by name, and read_root walks the query fields before the mutation fields. Each argument is
 * rendered twice, as JSON Schema for the caller's input and as GraphQL type text. The index and
 * the returned pointers refer into the imported document, which must outlive them and stay
 * unchanged. A depth limit and a byte budget, restarted for each operation, keep recursive input
 * types from growing without bound.
 */
#include "app/connectors/connector_graphql.h"

#include <unordered_map>

#include <fmt/format.h>

namespace qv::connectors {
namespace {

// Lives as long as the program because member_or_null hands out references to it.
const OrderedJson kNull;

// Lookups can be chained without testing each level, as a missing member or a non-object reads as
// null. The result refers into the object passed, so that must not be a temporary.
const OrderedJson& member_or_null(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool kind_is(const OrderedJson& type, std::string_view kind) {
  const OrderedJson& k = member_or_null(type, "kind");
  return k.is_string() && k.get_ref<const std::string&>() == kind;
}

// Required: non-null at the outermost level and no default value.
bool required_input(const OrderedJson& value) {
  // An absent defaultValue and an explicit null count alike. An Int! with default "10" is
  // therefore optional.
  return kind_is(member_or_null(value, "type"), "NON_NULL") && member_or_null(value, "defaultValue").is_null();
}

// Types by name (the first of a name wins), and the bytes written for one operation.
class Reader {
 public:
  explicit Reader(const OrderedJson& schema) : schema_(schema) {
    const OrderedJson& types = member_or_null(schema, "types");
    if (!types.is_array()) return;
    for (const auto& type : types) {
      const OrderedJson& name = member_or_null(type, "name");
      // emplace leaves an existing entry alone, which keeps the first type of a name, the same one
      // find_graphql_type finds.
      if (name.is_string()) by_name_.emplace(name.get<std::string>(), &type);
    }
  }

  Result<const OrderedJson*> type(const std::string& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return fail("GraphQL references a type missing from introspection.");
    return it->second;
  }

  // Must run before each operation's arguments; otherwise the bytes spent on earlier operations
  // would cut later schemas short.
  void start_operation() { spent_ = 0; }

  // Strips wrappers, then maps the named type. Non-null leaves no trace in the result, as the
  // enclosing object's required list expresses it. [ID!]! from depth 0 steps to 1 for the outer
  // non-null, 2 for the list and 3 for the inner non-null, then gives an array of strings,
  // provided the limit is not reached first.
  Result<OrderedJson> input_schema(const OrderedJson* t, int depth) {
    while (depth < kMaxGraphqlInputDepth) {
      if (kind_is(*t, "NON_NULL")) {
        t = &member_or_null(*t, "ofType");
        ++depth;
        continue;
      }
      if (kind_is(*t, "LIST")) {
        auto items = input_schema(&member_or_null(*t, "ofType"), depth + 1);
        if (!items) return items;
        spent_ += 26;  // {"type":"array","items":}
        return array_schema(std::move(items).value());
      }
      break;
    }
    // Reached with the limit used up, the type is not looked at further: even a scalar becomes an
    // open object. This ends the recursion of input types that contain themselves.
    if (depth >= kMaxGraphqlInputDepth) return cut();
    auto name = named_type_of(*t);
    if (!name) return std::move(name).error();
    // The built-in scalars are answered before the index is asked, so as inputs they need not be
    // listed among the schema's types.
    if (*name == "ID" || *name == "String") return leaf({{"type", "string"}});
    if (*name == "Int") return leaf({{"type", "integer"}});
    if (*name == "Float") return leaf({{"type", "number"}});
    if (*name == "Boolean") return leaf({{"type", "boolean"}});
    auto found = type(*name);
    if (!found) return std::move(found).error();
    const OrderedJson& named = **found;
    if (kind_is(named, "INPUT_OBJECT")) {
      // Input objects that refer to themselves more than once grow as fanout^depth: past the
      // budget the remaining ones stay open objects, as at the depth limit.
      if (spent_ > kMaxClosureBytes) return cut();
      return input_object(named, depth);
    }
    // The budget is not tested for enums or scalars. It stops new input objects from being
    // expanded, while one already begun still gets all its fields, so the total can pass the
    // limit.
    if (kind_is(named, "ENUM")) {
      OrderedJson values = OrderedJson::array();
      const OrderedJson& entries = member_or_null(named, "enumValues");
      if (entries.is_array())
        for (const auto& entry : entries) values.push_back(member_or_null(entry, "name"));
      return leaf({{"type", "string"}, {"enum", std::move(values)}});
    }
    // Without a "type" member the schema accepts any JSON value, as the format of a custom scalar
    // is not known here.
    return leaf({{"description", fmt::format("GraphQL custom scalar {}", *name)}});
  }

 private:
  OrderedJson leaf(OrderedJson schema) {
    spent_ += compact_json_size(schema);
    return schema;
  }
  // Names no properties and does not forbid extra ones, so any object fits.
  OrderedJson cut() { return leaf({{"type", "object"}}); }

  Result<OrderedJson> input_object(const OrderedJson& named, int depth) {
    const OrderedJson& fields = member_or_null(named, "inputFields");
    OrderedJson properties = object_with_room(fields.is_array() ? fields.size() : 0);
    OrderedJson required = OrderedJson::array();
    // Charged before the fields are read, so nested objects already see this cost in the budget.
    spent_ += 70;  // the object's own members
    if (fields.is_array()) {
      for (const auto& field : fields) {
        const OrderedJson& name = member_or_null(field, "name");
        if (!name.is_string()) return fail("GraphQL input field has no name.");
        const std::string& text = name.get_ref<const std::string&>();
        auto schema = input_schema(&member_or_null(field, "type"), depth + 1);
        if (!schema) return schema;
        // Two quotes, a colon and a comma: the field "id" costs 6 here, and 5 more in the required
        // list, which has no colon.
        spent_ += text.size() + 4;
        properties[text] = std::move(schema).value();
        if (required_input(field)) {
          spent_ += text.size() + 3;
          required.push_back(text);
        }
      }
    }
    OrderedJson out = object_with_room(4);
    out["type"] = "object";
    out["properties"] = std::move(properties);
    out["required"] = std::move(required);
    // Unlike a cut object, a fully expanded one refuses unknown members.
    out["additionalProperties"] = false;
    return out;
  }

  const OrderedJson& schema_;
  std::unordered_map<std::string, const OrderedJson*> by_name_;
  // A running estimate of the schema bytes written for the current operation, raised as parts are
  // built instead of measured at the end.
  std::size_t spent_ = 0;
};

// Appends one operation for each field of a root type. The root "query" is looked up as
// "queryType"; a schema that names no such type adds nothing, but a named type missing from the
// index is an error.
Result<void> read_root(Reader& reader, const OrderedJson& schema, const char* root, std::vector<ApiOperation>& out) {
  const OrderedJson& root_type = member_or_null(schema, fmt::format("{}Type", root).c_str());
  const OrderedJson& root_name = member_or_null(root_type, "name");
  if (!root_name.is_string()) return ok();
  auto type = reader.type(root_name.get<std::string>());
  if (!type) return std::move(type).error();
  const OrderedJson& fields = member_or_null(**type, "fields");
  if (!fields.is_array()) return ok();
  for (const auto& field : fields) {
    const OrderedJson& name_value = member_or_null(field, "name");
    if (!name_value.is_string()) return fail("GraphQL root field has no name.");
    const std::string& name = name_value.get_ref<const std::string&>();
    if (auto r = check_graphql_name(name); !r) return std::move(r).error();
    // Names starting with two underscores are reserved for introspection. The name check comes
    // first, so a malformed one still fails the import.
    if (name.size() >= 2 && name.starts_with("__")) continue;

    reader.start_operation();
    GraphqlOperation details;
    details.root = root;
    details.field = name;
    const OrderedJson& args = member_or_null(field, "args");
    // The extra place is for "select".
    OrderedJson properties = object_with_room((args.is_array() ? args.size() : 0) + 1);
    OrderedJson required = OrderedJson::array();
    if (args.is_array()) {
      for (const auto& arg : args) {
        const OrderedJson& arg_name = member_or_null(arg, "name");
        if (!arg_name.is_string()) return fail("GraphQL argument has no name.");
        GraphqlArgument argument;
        argument.name = arg_name.get<std::string>();
        if (auto r = check_graphql_name(argument.name); !r) return std::move(r).error();
        argument.required = required_input(arg);
        const OrderedJson& arg_type = member_or_null(arg, "type");
        auto schema = reader.input_schema(&arg_type, 0);
        if (!schema) return std::move(schema).error();
        // The prefix keeps arguments clear of the "select" property added below: an argument named
        // select becomes "arg_select".
        const std::string key = "arg_" + argument.name;
        properties[key] = std::move(schema).value();
        if (argument.required) required.push_back(key);
        // Keeps the GraphQL spelling, such as [ID!]!, whose type names and non-null marks the JSON
        // Schema has lost.
        auto text = graphql_type_text(arg_type, 0);
        if (!text) return std::move(text).error();
        argument.type_text = std::move(text).value();
        details.arguments.push_back(std::move(argument));
      }
    }
    auto returns = named_type_of(member_or_null(field, "type"));
    if (!returns) return std::move(returns).error();
    // Unlike argument types, a return type has to be in the index even when it is a built-in
    // scalar, because its kind decides whether "select" is offered.
    auto return_type = reader.type(*returns);
    if (!return_type) return std::move(return_type).error();
    if (!kind_is(**return_type, "ENUM") && !kind_is(**return_type, "SCALAR"))
      properties["select"] = OrderedJson{
          {"type", "string"},
          {"description",
           "GraphQL return-field selection, e.g. id name or edges { node { id } }. Defaults to scalar fields. Cannot "
           "add another root operation."}};
    details.return_type = std::move(returns).value();

    ApiOperation op;
    // The root keeps a query and a mutation of the same name apart, and a checked name holds no
    // dot.
    op.id = fmt::format("{}.{}", root, name);
    const OrderedJson& description = member_or_null(field, "description");
    op.description = operation_description(description.is_string() ? description.get<std::string>() : "GraphQL operation");
    // The string_view makes this compare text; two char pointers would compare addresses.
    op.method = std::string_view(root) == "query" ? "GRAPHQL_QUERY" : "GRAPHQL_MUTATION";
    op.content_type = "application/json";
    op.graphql = std::move(details);
    op.input_schema = object_with_room(4);
    op.input_schema["type"] = "object";
    op.input_schema["properties"] = std::move(properties);
    op.input_schema["required"] = std::move(required);
    op.input_schema["additionalProperties"] = false;
    op.encoding = nullptr;
    out.push_back(std::move(op));
  }
  return ok();
}

}  // namespace

// Accepts three shapes, tried in this order: a whole response with data.__schema, an object with
// __schema, and the bare schema, recognised by its "types" member.
Result<const OrderedJson*> graphql_schema_root(const OrderedJson& document) {
  if (document.is_object()) {
    if (auto data = document.find("data"); data != document.end() && data->is_object())
      if (auto schema = data->find("__schema"); schema != data->end()) return &*schema;
    if (auto schema = document.find("__schema"); schema != document.end()) return &*schema;
    if (document.contains("types")) return &document;
  }
  return fail("Import a GraphQL introspection result with __schema.");
}

// Scans the list on each call, which suits a single lookup; Reader's index serves repeated ones.
Result<const OrderedJson*> find_graphql_type(const OrderedJson& schema, std::string_view name) {
  const OrderedJson& types = member_or_null(schema, "types");
  if (types.is_array())
    for (const auto& type : types) {
      const OrderedJson& n = member_or_null(type, "name");
      if (n.is_string() && n.get_ref<const std::string&>() == name) return &type;
    }
  return fail("GraphQL references a type missing from introspection.");
}

Result<void> check_graphql_name(std::string_view name) {
  // The empty test comes first because front() needs a character. "user_2" passes, while "2user"
  // and "user-2" fail.
  bool valid = !name.empty() && name.size() <= 200 && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name)
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!valid) return fail("Introspection contains an invalid GraphQL identifier.");
  return ok();
}

// Follows ofType until a string name appears. Wrappers carry a null or no name, so for a non-null
// list of ID the third step finds "ID". A chain that ends without a name is reported as
// incomplete.
Result<std::string> named_type_of(const OrderedJson& type_reference) {
  const OrderedJson* at = &type_reference;
  for (int step = 0; step < kMaxGraphqlTypeDepth; ++step) {
    const OrderedJson& name = member_or_null(*at, "name");
    if (name.is_string()) {
      if (auto r = check_graphql_name(name.get_ref<const std::string&>()); !r) return std::move(r).error();
      return name.get<std::string>();
    }
    if (!at->is_object()) return fail("GraphQL contains an incomplete type reference.");
    auto next = at->find("ofType");
    if (next == at->end()) return fail("GraphQL contains an incomplete type reference.");
    at = &*next;
  }
  return fail("The GraphQL type reference is too deep.");
}

// Builds a new index and budget on each call. The starting depth counts against the same limit as
// the nesting below it.
Result<OrderedJson> graphql_input_schema(const OrderedJson& type_reference, const OrderedJson& schema, int depth) {
  Reader reader(schema);
  return reader.input_schema(&type_reference, depth);
}

// Each wrapper is written around its inner text, so a non-null list of non-null ID grows from "ID"
// to "ID!", "[ID!]" and "[ID!]!".
Result<std::string> graphql_type_text(const OrderedJson& type_reference, int depth) {
  if (depth > kMaxGraphqlTypeDepth) return fail("The GraphQL type reference is too deep.");
  if (kind_is(type_reference, "LIST")) {
    auto inner = graphql_type_text(member_or_null(type_reference, "ofType"), depth + 1);
    if (!inner) return inner;
    return fmt::format("[{}]", *inner);
  }
  if (kind_is(type_reference, "NON_NULL")) {
    auto inner = graphql_type_text(member_or_null(type_reference, "ofType"), depth + 1);
    if (!inner) return inner;
    return *inner + "!";
  }
  return named_type_of(type_reference);
}

Result<std::vector<ApiOperation>> read_graphql_operations(const OrderedJson& document) {
  auto schema = graphql_schema_root(document);
  if (!schema) return std::move(schema).error();
  Reader reader(**schema);
  std::vector<ApiOperation> out;
  for (const char* root : {"query", "mutation"}) {
    // One unreadable field fails the whole import; the operations gathered so far are dropped.
    if (auto read = read_root(reader, **schema, root, out); !read) return std::move(read).error();
  }
  if (out.empty()) return fail("GraphQL exposes no query or mutation fields.");
  return out;
}

}  // namespace qv::connectors
