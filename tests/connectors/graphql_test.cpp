// GraphQL introspection results read into operations: the schema shapes, root fields and
// arguments, the input-type schemas and type texts, the limits, and a real introspection
// result of graphql-yoga with recursive filter inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/connectors/connector_graphql.h"
#include "app/connectors/graphql_request.h"
#include "app/platform/process.h"
#include "tests/support/mcp_peers.h"

namespace qv::connectors {
namespace {

// These helpers return JSON text, not JSON values, so that schemas can be joined as strings. The
// doubled braces are fmt's way to write a single one.
std::string scalar(std::string_view name) { return fmt::format(R"({{"kind":"SCALAR","name":"{}"}})", name); }
std::string named(std::string_view kind, std::string_view name) {
  return fmt::format(R"({{"kind":"{}","name":"{}","ofType":null}})", kind, name);
}
// The inner type is inserted as it is and must already be JSON text. wrap("LIST", wrap("NON_NULL",
// scalar("Int"))) stands for [Int!].
std::string wrap(std::string_view kind, const std::string& inner) {
  return fmt::format(R"({{"kind":"{}","name":null,"ofType":{}}})", kind, inner);
}

// A schema whose Query type has `fields`, with the built-in scalars and `types` beside it.
OrderedJson schema_with(const std::string& fields, const std::string& types = "", const std::string& mutation = "") {
  // fields and mutation must be the text of a JSON array, and types must start with a comma,
  // because it is appended directly after the last built-in entry. An empty mutation leaves out
  // both the mutationType entry and the Mutation type, so the two cannot disagree.
  std::string text = R"({"queryType":{"name":"Query"},)";
  if (!mutation.empty()) text += R"("mutationType":{"name":"Mutation"},)";
  text += R"("types":[{"kind":"OBJECT","name":"Query","fields":)" + fields + "}";
  if (!mutation.empty()) text += R"(,{"kind":"OBJECT","name":"Mutation","fields":)" + mutation + "}";
  for (auto s : {"String", "Int", "Boolean", "ID", "Float"}) text += "," + scalar(s);
  // Thing has no fields of its own; it serves as an object type for results and references. Color
  // gives the enum cases two values.
  text += R"(,{"kind":"OBJECT","name":"Thing","fields":[]},{"kind":"ENUM","name":"Color","enumValues":[{"name":"RED"},{"name":"BLUE"}]})";
  text += types + "]}";
  return OrderedJson::parse(text);
}

std::string field(std::string_view name, const std::string& type, const std::string& args = "[]") {
  return fmt::format(R"({{"name":"{}","args":{},"type":{}}})", name, args, type);
}
// The default is inserted as raw JSON: "5" becomes the number 5 and "null" means that there is no
// default.
std::string arg(std::string_view name, const std::string& type, std::string_view default_value = "null") {
  return fmt::format(R"({{"name":"{}","type":{},"defaultValue":{}}})", name, type, default_value);
}

TEST(GraphqlDocuments, ThreeShapesReadAlike) {
  const OrderedJson schema = schema_with("[" + field("viewer", named("OBJECT", "Thing")) + "]");
  // The same schema is given as a whole response, as the response's data, and bare. Each has to
  // yield the same single operation.
  const std::vector<OrderedJson> shapes = {OrderedJson{{"data", {{"__schema", schema}}}}, OrderedJson{{"__schema", schema}},
                                           schema};
  for (const auto& shape : shapes) {
    auto ops = read_graphql_operations(shape);
    ASSERT_TRUE(ops.ok()) << ops.error().message;
    ASSERT_EQ(ops->size(), 1u);
    EXPECT_EQ((*ops)[0].id, "query.viewer");
  }
  struct Case {
    std::string why;
    OrderedJson document;
    std::string error;
  };
  // One bad entry fails the whole import; the reader does not skip it and return the rest. A Query
  // type with an empty field list gets the same message as a schema without root types, while a
  // root that is named but not listed is reported as a missing type.
  const std::vector<Case> cases = {
      {"no schema under data", OrderedJson::parse(R"({"data":{}})"), "Import a GraphQL introspection result with __schema."},
      {"no root types", OrderedJson::parse(R"({"__schema":{"types":[]}})"), "GraphQL exposes no query or mutation fields."},
      {"a root without fields", schema_with("[]"), "GraphQL exposes no query or mutation fields."},
      {"a root type that is not listed", OrderedJson::parse(R"({"__schema":{"queryType":{"name":"Q"},"types":[]}})"),
       "GraphQL references a type missing from introspection."},
      {"a field named 1abc", schema_with("[" + field("1abc", named("SCALAR", "String")) + "]"),
       "Introspection contains an invalid GraphQL identifier."},
      {"a field with a dash", schema_with("[" + field("a-b", named("SCALAR", "String")) + "]"),
       "Introspection contains an invalid GraphQL identifier."},
      {"a field without a name", schema_with(R"([{"args":[],"type":{"kind":"SCALAR","name":"String"}}])"),
       "GraphQL root field has no name."},
      {"an argument without a name",
       schema_with("[" + field("f", named("SCALAR", "String"), R"([{"type":{"kind":"SCALAR","name":"Int"}}])") + "]"),
       "GraphQL argument has no name."},
      {"an argument of an unlisted type",
       schema_with("[" + field("f", named("SCALAR", "String"), "[" + arg("a", named("INPUT_OBJECT", "Nope")) + "]") + "]"),
       "GraphQL references a type missing from introspection."},
      {"an incomplete type reference", schema_with("[" + field("f", R"({"kind":"NON_NULL"})") + "]"),
       "GraphQL contains an incomplete type reference."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ops = read_graphql_operations(c.document);
    ASSERT_FALSE(ops.ok());
    EXPECT_EQ(ops.error().message, c.error);
  }
}

TEST(GraphqlOperations, RootFieldsArgumentsAndSelections) {
  // An empty string padded to width 1000 with ö: 1000 characters, but 2000 bytes in UTF-8, so a
  // cut by characters can be told from a cut by bytes.
  const std::string long_text = fmt::format("{:ö>1000}", "");
  // The arguments of thing each take another path: required, NON_NULL with a default, a list, a
  // custom scalar, an enum, and a reference to an object type, which is not an input type in
  // GraphQL.
  const std::string fields = "[" +
                             field("__schema", named("OBJECT", "Thing")) + "," +
                             field("thing", named("OBJECT", "Thing"),
                                   "[" + arg("id", wrap("NON_NULL", named("SCALAR", "ID"))) + "," +
                                       arg("n", wrap("NON_NULL", named("SCALAR", "ID")), "5") + "," +
                                       arg("tags", wrap("LIST", wrap("NON_NULL", named("SCALAR", "String")))) + "," +
                                       arg("at", named("SCALAR", "DateTime")) + "," + arg("color", named("ENUM", "Color")) +
                                       "," + arg("ref", named("OBJECT", "Thing")) + "]") +
                             "," + R"({"name":"count","description":")" + long_text +
                             R"(","args":[],"type":{"kind":"SCALAR","name":"Int"}},)" +
                             field("color", named("ENUM", "Color")) + "]";
  auto ops = read_graphql_operations(
      schema_with(fields, "," + scalar("DateTime"), "[" + field("make", wrap("NON_NULL", named("OBJECT", "Thing"))) + "]"));
  ASSERT_TRUE(ops.ok()) << ops.error().message;
  // Five root fields go in, four in Query and one in Mutation, and four operations come out:
  // __schema is left out. The indexes below rely on the order thing, count, color, make.
  ASSERT_EQ(ops->size(), 4u);
  const ApiOperation& thing = (*ops)[0];
  EXPECT_EQ(thing.id, "query.thing");
  EXPECT_EQ(thing.method, "GRAPHQL_QUERY");
  // The field thing carries no description, so this stands in for it.
  EXPECT_EQ(thing.description, "GraphQL operation");
  EXPECT_EQ(thing.content_type, std::optional<std::string>("application/json"));
  // Argument names get the prefix arg_, which keeps them apart from the added select. n is
  // NON_NULL but has the default 5, so required lists just arg_id. The custom scalar and the
  // object reference have no known JSON shape, so their schemas have a description and no type.
  EXPECT_EQ(dump_json(thing.input_schema),
            R"({"type":"object","properties":{"arg_id":{"type":"string"},"arg_n":{"type":"string"},)"
            R"("arg_tags":{"type":"array","items":{"type":"string"}},"arg_at":{"description":"GraphQL custom scalar DateTime"},)"
            R"("arg_color":{"type":"string","enum":["RED","BLUE"]},"arg_ref":{"description":"GraphQL custom scalar Thing"},)"
            R"("select":{"type":"string","description":"GraphQL return-field selection, e.g. id name or edges { node { id } }. Defaults to scalar fields. Cannot add another root operation."}},)"
            R"("required":["arg_id"],"additionalProperties":false})");
  ASSERT_TRUE(thing.graphql.has_value());
  EXPECT_EQ(thing.graphql->root, "query");
  EXPECT_EQ(thing.graphql->field, "thing");
  EXPECT_EQ(thing.graphql->return_type, "Thing");
  std::vector<std::string> texts;
  for (const auto& a : thing.graphql->arguments) texts.push_back(a.name + " " + a.type_text + (a.required ? " required" : ""));
  // The type text and the required flag are separate: n keeps its text ID! but is not required,
  // because of its default. The text is what a query declares, so it must not lose the mark.
  EXPECT_EQ(texts, (std::vector<std::string>{"id ID! required", "n ID!", "tags [String!]", "at DateTime", "color Color",
                                             "ref Thing"}));
  // The description is cut to 700 characters, not bytes: 700 times the two bytes of ö is 1400. A
  // cut by bytes could split a character.
  EXPECT_EQ((*ops)[1].description, long_text.substr(0, 1400)) << "700 two-byte characters";
  EXPECT_FALSE((*ops)[1].input_schema["properties"].contains("select")) << "a scalar result";
  EXPECT_FALSE((*ops)[2].input_schema["properties"].contains("select")) << "an enum result";
  EXPECT_EQ((*ops)[3].id, "mutation.make");
  EXPECT_EQ((*ops)[3].method, "GRAPHQL_MUTATION");
  // make returns Thing! and not Thing, so the NON_NULL wrapper is looked through when deciding
  // whether a selection is needed.
  EXPECT_TRUE((*ops)[3].input_schema["properties"].contains("select"));
}

TEST(GraphqlTypes, InputObjectsAndTheLimitsOfTypeReferences) {
  // Filter refers to itself through self, so its schema would never end without a limit. limit has
  // a default and self is nullable, which leaves id as the one required field. Bad has a field
  // without a name.
  const OrderedJson schema = schema_with(
      "[]", R"(,{"kind":"INPUT_OBJECT","name":"Filter","inputFields":[
          {"name":"id","type":{"kind":"NON_NULL","ofType":{"kind":"SCALAR","name":"ID"}},"defaultValue":null},
          {"name":"limit","type":{"kind":"NON_NULL","ofType":{"kind":"SCALAR","name":"Int"}},"defaultValue":"3"},
          {"name":"self","type":{"kind":"INPUT_OBJECT","name":"Filter"}}]},
        {"kind":"INPUT_OBJECT","name":"Bad","inputFields":[{"type":{"kind":"SCALAR","name":"Int"}}]})");
  auto filter = graphql_input_schema(OrderedJson::parse(named("INPUT_OBJECT", "Filter")), schema, 0);
  ASSERT_TRUE(filter.ok()) << filter.error().message;
  EXPECT_EQ(dump_json((*filter)["required"]), R"(["id"])");
  // The self reference is cut at depth 25 and does not fail.
  const OrderedJson* at = &*filter;
  int levels = 0;
  // Follows self from one level to the next until a schema has no properties. The outermost Filter
  // is at depth 0, so 25 steps lead to the one at depth 25.
  while (at->contains("properties")) {
    at = &(*at)["properties"]["self"];
    ++levels;
  }
  EXPECT_EQ(levels, 25);
  // What remains at the cut is a plain object without properties or required names, so deeper
  // values are still described, just loosely.
  EXPECT_EQ(dump_json(*at), R"({"type":"object"})");
  auto bad = graphql_input_schema(OrderedJson::parse(named("INPUT_OBJECT", "Bad")), schema, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "GraphQL input field has no name.");

  // Wraps Int the given number of times, starting with NON_NULL and then alternating with LIST:
  // wrapped(1) is Int!, wrapped(2) is [Int!], wrapped(3) is [Int!]!.
  const auto wrapped = [](int times) {
    std::string t = named("SCALAR", "Int");
    for (int i = 0; i < times; ++i) t = wrap(i % 2 ? "LIST" : "NON_NULL", t);
    return OrderedJson::parse(t);
  };
  // 16 wrappers are 8 lists and 8 NON_NULL marks, and the outermost is a list, so the text ends
  // without an exclamation mark. The 17th wrapper is refused.
  EXPECT_EQ(graphql_type_text(wrapped(16), 0).value(), "[[[[[[[[Int!]!]!]!]!]!]!]!]");
  auto text = graphql_type_text(wrapped(17), 0);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "The GraphQL type reference is too deep.");
  // The limit here is one lower than for the type text: 15 wrappers are looked through and 16 are
  // refused.
  EXPECT_EQ(named_type_of(wrapped(15)).value(), "Int");
  auto deep = named_type_of(wrapped(16));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "The GraphQL type reference is too deep.");
  // Each wrapper counts: the lists at depths 0, 2 .. 24 hold the cut at depth 25.
  std::string thirteen_lists = R"({"type":"object"})";
  // A NON_NULL wrapper adds nothing to the JSON schema but still uses up a level, so 25 levels
  // leave 13 arrays. The innermost entry is the cut's object, not the integer that the type would
  // have ended in.
  for (int i = 0; i < 13; ++i) thirteen_lists = R"({"type":"array","items":)" + thirteen_lists + "}";
  EXPECT_EQ(dump_json(*graphql_input_schema(wrapped(30), schema, 0)), thirteen_lists);
  // Names may have up to 200 characters. A leading double underscore passes this check, so it is
  // not what keeps __schema out of the operations.
  EXPECT_FALSE(check_graphql_name(std::string(201, 'a')).ok());
  EXPECT_TRUE(check_graphql_name(std::string(200, 'a')).ok());
  EXPECT_TRUE(check_graphql_name("__typename").ok());
}

// The script's whole standard output must be the introspection JSON, as it is parsed in one piece;
// its stderr goes into the error when it fails or takes longer than 60 seconds.
Result<OrderedJson> yoga_introspection() {
  platform::SpawnOptions options;
  options.argv = {test::node_program(), test::clients_path("graphql_yoga_introspection.mjs")};
  options.in = platform::Stdio::null;
  auto ran = platform::run_process(std::move(options), {}, std::chrono::seconds(60));
  if (!ran) return std::move(ran).error();
  if (ran->timed_out || !ran->status.success()) return fail("graphql-yoga did not answer: " + ran->err);
  return OrderedJson::parse(ran->out);
}

TEST(GraphqlYoga, RecursiveFiltersListWithinTheBudget) {
  auto document = yoga_introspection();
  ASSERT_TRUE(document.ok()) << document.error().message;
  auto ops = read_graphql_operations(*document);
  ASSERT_TRUE(ops.ok()) << ops.error().message;
  std::vector<std::string> ids;
  for (const auto& op : *ops) ids.push_back(op.id);
  // The queries come before the mutations. The checks below pick operations by their index in this
  // list.
  EXPECT_EQ(ids, (std::vector<std::string>{"query.users", "query.user_by_pk", "query.user_count", "query.sort_default",
                                           "mutation.delete_users", "mutation.insert_post"}));
  const ApiOperation& users = (*ops)[0];
  EXPECT_EQ(users.description, "Fetch users matching a filter.");
  std::vector<std::string> texts;
  for (const auto& a : users.graphql->arguments) texts.push_back(a.name + " " + a.type_text);
  EXPECT_EQ(texts, (std::vector<std::string>{"where user_bool_exp", "order_by [user_order_by!]", "limit Int"}));
  const OrderedJson& where = users.input_schema["properties"]["arg_where"];
  std::vector<std::string> filters;
  for (const auto& [name, schema] : where["properties"].items()) filters.push_back(name);
  // The filter's first level keeps its seven fields, recursive ones included; a size limit has to
  // be met further down.
  EXPECT_EQ(filters, (std::vector<std::string>{"_and", "_or", "_not", "id", "name", "created_at", "posts"}));
  EXPECT_EQ(where["properties"]["_and"]["type"], "array");
  EXPECT_EQ(where["properties"]["_and"]["items"]["type"], "object");
  // The two mutations have NON_NULL arguments without defaults, which the list of required names
  // shows under the arg_ prefix.
  EXPECT_EQ(dump_json((*ops)[4].input_schema["required"]), R"(["arg_where"])");
  EXPECT_EQ(dump_json((*ops)[5].input_schema["required"]), R"(["arg_title","arg_author_id"])");
  // The NON_NULL mark does not appear in the argument's own schema; the type text on the next line
  // keeps it as Int!.
  EXPECT_EQ(dump_json((*ops)[1].input_schema["properties"]["arg_id"]), R"({"type":"integer"})");
  EXPECT_EQ((*ops)[1].graphql->arguments.at(0).type_text, "Int!");
  EXPECT_FALSE((*ops)[3].input_schema["properties"].contains("select")) << "an enum result";
  for (const auto& op : *ops) {
    SCOPED_TRACE(op.id);
    // The limit applies to the closure of the input types and not to the complete schema, so the
    // check allows 1 MiB above it.
    EXPECT_LT(compact_json_size(op.input_schema), kMaxClosureBytes + 1024 * 1024);
  }
  // The lower bound keeps the test honest: a reader that cut the filters off early would meet the
  // upper bound too, yet describe far less than it may.
  EXPECT_GT(compact_json_size(users.input_schema), kMaxClosureBytes / 2) << "the filters fill the budget";
}

// The bodies written for a real introspection result are valid requests to the reference
// implementation: the query parses and validates against the schema and the variables coerce.
TEST(GraphqlYoga, RequestBodiesAreValidForTheReferenceImplementation) {
  auto document = yoga_introspection();
  ASSERT_TRUE(document.ok()) << document.error().message;
  auto ops = read_graphql_operations(*document);
  ASSERT_TRUE(ops.ok()) << ops.error().message;
  // The return type is spelled out because a lambda would otherwise return a copy of the
  // operation. The reference points into ops, which has to outlive its use. An unknown id throws
  // and so fails the test.
  auto find = [&](std::string_view id) -> const ApiOperation& {
    for (const auto& op : *ops)
      if (op.id == id) return op;
    throw std::runtime_error("no operation " + std::string(id));
  };
  // The calls cover nested recursive filters, an argument inside the selection, default
  // selections, a fragment, and results without a selection. The third passes a single object for
  // arg_order_by although its type is a list, which the reference implementation has to accept by
  // wrapping it.
  const std::pair<const char*, const char*> calls[] = {
      {"query.users",
       R"x({"arg_limit":5,"arg_order_by":[{"name":"asc"}],"arg_where":{"_or":[{"name":{"_like":"%a%"}},)x"
       R"x({"_not":{"id":{"_in":[1,2]}}}]},"select":"id name posts(where: {title: {_like: \"%x%\"}}) { title }"})x"},
      {"query.user_by_pk", R"({"arg_id":3})"},
      {"query.users", R"({"arg_order_by":{"created_at":"desc"},"select":"... on User { id } __typename"})"},
      {"query.user_count", "{}"},
      {"query.sort_default", "{}"},
      {"mutation.delete_users", R"({"arg_where":{"_and":[{"id":{"_gt":1}},{"created_at":{"_lt":"2026-01-01"}}]}})"},
      {"mutation.insert_post", R"({"arg_title":"Hello","arg_author_id":7,"select":"id author { name }"})"},
  };
  // One body per line. dump() without an indent writes no line breaks, and those inside strings
  // are escaped, so a body cannot spread over two lines.
  std::string lines;
  for (const auto& [id, arguments] : calls) {
    auto body = graphql_request_body(find(id), OrderedJson::parse(arguments), *document);
    ASSERT_TRUE(body) << id << ": " << body.error().message;
    lines += body->dump() + "\n";
  }
  platform::SpawnOptions options;
  options.argv = {test::node_program(), test::clients_path("graphql_validate.mjs")};
  // The bodies go to the script through its standard input, so it has to be a pipe here, unlike
  // the introspection run, which reads nothing.
  options.in = platform::Stdio::pipe;
  auto ran = platform::run_process(std::move(options), lines, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(!ran->timed_out && ran->status.success()) << ran->err;
  // The answers are matched to the calls by position, so a failure can name its operation. Just
  // lines ended by a line break are counted.
  std::size_t answered = 0;
  std::size_t from = 0;
  for (std::size_t end; (end = ran->out.find('\n', from)) != std::string::npos; from = end + 1, ++answered)
    EXPECT_EQ(ran->out.substr(from, end - from), R"({"ok":true})") << calls[answered].first;
  // Without this check an empty or shortened output would pass, as the loop above judges just the
  // lines that are there.
  EXPECT_EQ(answered, std::size(calls));
}

}  // namespace
}  // namespace qv::connectors
