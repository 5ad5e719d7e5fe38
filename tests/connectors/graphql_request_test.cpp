// GraphQL calls: argument values against their input types, the companion's selection parsed
// and checked against the result type, and the query text with its variables.
#include "app/connectors/graphql_request.h"

#include <gtest/gtest.h>

#include <string>

#include "app/connectors/graphql_document.h"

namespace qv::connectors {
namespace {

// A reference to a named type: the null ofType ends the chain that non_null and list build around
// it. So non_null(list(scalar("Int"))) stands for [Int]! and is read from the outside in.
OrderedJson named(std::string_view kind, std::string_view name) {
  return {{"kind", kind}, {"name", name}, {"ofType", nullptr}};
}
OrderedJson non_null(OrderedJson of) { return {{"kind", "NON_NULL"}, {"name", nullptr}, {"ofType", std::move(of)}}; }
OrderedJson list(OrderedJson of) { return {{"kind", "LIST"}, {"name", nullptr}, {"ofType", std::move(of)}}; }
OrderedJson scalar(std::string_view name) { return named("SCALAR", name); }
OrderedJson object(std::string_view name) { return named("OBJECT", name); }

// A null default means that there is none. The difference matters for NON_NULL arguments: with a
// default they may be left out, without one they must be supplied.
OrderedJson arg(std::string_view name, OrderedJson type, OrderedJson default_value = nullptr) {
  return {{"name", name}, {"type", std::move(type)}, {"defaultValue", std::move(default_value)}};
}
OrderedJson field(std::string_view name, OrderedJson type, OrderedJson args = OrderedJson::array()) {
  return {{"name", name}, {"args", std::move(args)}, {"type", std::move(type)}};
}

// A small introspection result: users with posts behind a required argument, a Node
// interface and a union, an input object that refers to itself and an enum.
OrderedJson document() {
  OrderedJson types = OrderedJson::array();
  // DateTime is the one custom scalar here. The value checks below accept an object for it, while
  // the five built-in names have rules of their own.
  for (const char* s : {"ID", "String", "Int", "Float", "Boolean", "DateTime"})
    types.push_back({{"kind", "SCALAR"}, {"name", s}});
  types.push_back({{"kind", "ENUM"}, {"name", "Role"}, {"enumValues", {{{"name", "ADMIN"}}, {{"name", "USER"}}}}});
  // The three fields with arguments differ on purpose of the cases below: posts and avatar need
  // first and size, while friends has first: 10 as its default and can be selected without
  // arguments. The default selection of a User is __typename id name email role; avatar is a
  // scalar but is left out, as it cannot be selected without its size.
  types.push_back({{"kind", "OBJECT"},
                   {"name", "User"},
                   {"fields",
                    {field("id", non_null(scalar("ID"))), field("name", scalar("String")),
                     field("email", scalar("String")), field("role", named("ENUM", "Role")),
                     field("posts", list(object("Post")), {arg("first", non_null(scalar("Int")))}),
                     field("friends", list(object("User")), {arg("first", non_null(scalar("Int")), 10)}),
                     field("avatar", scalar("String"), {arg("size", non_null(scalar("Int")))})}}});
  types.push_back({{"kind", "OBJECT"},
                   {"name", "Post"},
                   {"fields", {field("id", non_null(scalar("ID"))), field("title", scalar("String")),
                               field("author", object("User"))}}});
  // Other belongs neither to Node nor to SearchResult, so a fragment on it can be refused for its
  // type although the type exists in the schema.
  types.push_back({{"kind", "OBJECT"}, {"name", "Other"}, {"fields", {field("id", scalar("ID"))}}});
  types.push_back({{"kind", "INTERFACE"},
                   {"name", "Node"},
                   {"fields", {field("id", non_null(scalar("ID")))}},
                   {"possibleTypes", {object("User"), object("Post")}}});
  types.push_back({{"kind", "UNION"}, {"name", "SearchResult"}, {"possibleTypes", {object("User"), object("Post")}}});
  // Wide has 25 scalar fields, f0 to f24, more than a default selection takes.
  OrderedJson wide = OrderedJson::array();
  for (int i = 0; i < 25; ++i) wide.push_back(field("f" + std::to_string(i), scalar("Int")));
  types.push_back({{"kind", "OBJECT"}, {"name", "Wide"}, {"fields", wide}});
  // Just name is required: it is NON_NULL and has no default. The field nested refers to UserInput
  // again, so a value can be nested to whatever depth a test needs.
  types.push_back({{"kind", "INPUT_OBJECT"},
                   {"name", "UserInput"},
                   {"inputFields",
                    {arg("name", non_null(scalar("String"))), arg("age", scalar("Int")),
                     arg("role", named("ENUM", "Role"), "USER"), arg("nested", named("INPUT_OBJECT", "UserInput")),
                     arg("when", scalar("DateTime"))}}});
  types.push_back({{"kind", "OBJECT"},
                   {"name", "Query"},
                   {"fields",
                    {field("viewer", scalar("String")), field("user", object("User"), {arg("id", non_null(scalar("ID")))}),
                     field("node", named("INTERFACE", "Node")), field("search", named("UNION", "SearchResult")),
                     field("wide", object("Wide"))}}});
  types.push_back({{"kind", "OBJECT"},
                   {"name", "Mutation"},
                   {"fields", {field("update", object("User"),
                                     {arg("id", non_null(scalar("ID"))), arg("input", named("INPUT_OBJECT", "UserInput")),
                                      arg("tags", list(scalar("String")))})}}});
  // The schema is wrapped as a server would answer it, under data.__schema. Callers that need the
  // bare schema have to step through both keys.
  return {{"data", {{"__schema", {{"queryType", {{"name", "Query"}}}, {"mutationType", {{"name", "Mutation"}}}, {"types", types}}}}}};
}

// Makes an operation with the parts these tests use: its id, such as query.user, and its GraphQL
// description. The return type is the bare type name, without list or NON_NULL marks.
ApiOperation operation(std::string root, std::string field_name, std::vector<GraphqlArgument> args,
                       std::string return_type) {
  ApiOperation op;
  // The id has to be built first, because the next line moves root and field_name away.
  op.id = root + "." + field_name;
  op.graphql = GraphqlOperation{std::move(root), std::move(field_name), std::move(args), std::move(return_type)};
  return op;
}

const ApiOperation kViewer = operation("query", "viewer", {}, "String");
const ApiOperation kUser = operation("query", "user", {{"id", "ID!", true}}, "User");
const ApiOperation kNode = operation("query", "node", {}, "Node");
const ApiOperation kSearch = operation("query", "search", {}, "SearchResult");
const ApiOperation kWide = operation("query", "wide", {}, "Wide");
// The stored order is id, input, tags, and just id is required. The cases below supply arguments
// in another order or leave some out to show which order the query text follows.
const ApiOperation kUpdate =
    operation("mutation", "update", {{"id", "ID!", true}, {"input", "UserInput", false}, {"tags", "[String]", false}},
              "User");

// Builds the request body from arguments given as JSON text. The text is parsed here, so a
// selection written inside it needs JSON escapes for its quotes and line breaks.
Result<OrderedJson> body(const ApiOperation& op, std::string_view arguments) {
  return graphql_request_body(op, OrderedJson::parse(arguments), document());
}

TEST(GraphqlRequests, TheQueryTextDeclaresWhatWasSuppliedInTheStoredOrder) {
  struct Case {
    const char* name;
    const ApiOperation& op;
    const char* arguments;
    const char* query;
    const char* variables;
  };
  // An argument that was not supplied is neither declared nor sent: with arg_tags and arg_id
  // given, input is absent from the text and from the variables. A supplied null differs from an
  // absent argument and is kept. The limit of 20 default names includes __typename, so for Wide
  // the list ends at f18, the nineteenth field.
  const Case cases[] = {
      {"a scalar result, no arguments", kViewer, "{}", "query Quonvelli { viewer }", "{}"},
      {"a selection as written, trimmed", kUser, R"({"arg_id":"7","select":"  id\n name "})",
       "query Quonvelli($id: ID!) { user(id: $id) { id\n name } }", R"({"id":"7"})"},
      {"stored order, whatever the companion's order", kUpdate,
       R"({"select":"id","arg_tags":["a"],"arg_id":3})",
       "mutation Quonvelli($id: ID!, $tags: [String]) { update(id: $id, tags: $tags) { id } }",
       R"({"id":3,"tags":["a"]})"},
      {"an optional null is declared and sent", kUpdate, R"({"arg_id":"1","arg_input":null,"select":"id"})",
       "mutation Quonvelli($id: ID!, $input: UserInput) { update(id: $id, input: $input) { id } }",
       R"({"id":"1","input":null})"},
      {"white space selects the default", kUser, R"({"arg_id":"7","select":" \t "})",
       "query Quonvelli($id: ID!) { user(id: $id) { __typename id name email role } }", R"({"id":"7"})"},
      {"a union's default is __typename", kSearch, "{}", "query Quonvelli { search { __typename } }", "{}"},
      {"a wide type's default stops at 20 names", kWide, "{}",
       "query Quonvelli { wide { __typename f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13 f14 f15 f16 f17 f18 } }",
       "{}"},
      {"inline fragments on a possible type", kNode, R"({"select":"id ... on User { email } ... { id }"})",
       "query Quonvelli { node { id ... on User { email } ... { id } } }", "{}"},
      {"arguments written in the selection", kUser,
       R"x({"arg_id":"7","select":"posts(first: 10) { title } friends { id } avatar(size: 64)"})x",
       "query Quonvelli($id: ID!) { user(id: $id) { posts(first: 10) { title } friends { id } avatar(size: 64) } }",
       R"({"id":"7"})"},
  };
  for (const auto& c : cases) {
    auto made = body(c.op, c.arguments);
    ASSERT_TRUE(made) << c.name << ": " << made.error().message;
    // Both sides are compared as dumped text, so the order of the keys counts too: query,
    // variables, operationName, and the variables in stored order.
    EXPECT_EQ(made->dump(), OrderedJson({{"query", c.query}, {"variables", OrderedJson::parse(c.variables)},
                                         {"operationName", "Quonvelli"}})
                                .dump())
        << c.name;
  }
}

TEST(GraphqlRequests, SelectionsThatLeaveTheToolsResultAreRefused) {
  struct Case {
    const ApiOperation& op;
    const char* select;
    const char* message;
  };
  // The first two selections close the outer brace themselves. Placed between braces, "id }
  // mutation { deleteAll" reads as "{ id } mutation { deleteAll }", which is well-formed text with
  // two definitions, so a syntax check alone would let it pass. "id {" leaves a brace open and is
  // a plain syntax error. An argument on __typename gets the same message as an unknown field.
  const Case cases[] = {
      {kUser, "id } mutation { deleteAll", "A selection cannot add another GraphQL operation."},
      {kUser, "id } fragment F on User { id", "A selection cannot add another GraphQL operation."},
      {kUser, "id {", "The GraphQL selection is invalid."},
      {kUser, "...F", "Use inline fragments; standalone fragment definitions are not allowed in a tool selection."},
      {kUser, "id @include(if: true)", "Selection directives are not supported yet."},
      {kNode, "... on User @skip(if: false) { id }", "Selection directives are not supported yet."},
      {kUser, "password", "A selected GraphQL field is not part of this tool's return type."},
      {kUser, "posts(first: 1, last: 2) { id }", "Unknown argument in GraphQL selection."},
      {kUser, "posts { id }", "A selected GraphQL field needs a required argument."},
      {kUser, "posts(first: $n) { id }", "Selection arguments cannot reference undeclared variables."},
      {kUser, "posts(first: \"ten\") { id }", "A GraphQL argument does not match type Int."},
      {kUser, "name { x }", "GraphQL scalar and object selections do not match their return types."},
      {kUser, "posts(first: 1)", "GraphQL scalar and object selections do not match their return types."},
      {kNode, "... on Other { id }", "An inline fragment is outside the tool's return types."},
      {kUser, "__typename(x: 1)", "A selected GraphQL field is not part of this tool's return type."},
  };
  for (const auto& c : cases) {
    // The arguments are built as an object and not through body(), so selections with quotes, such
    // as first: "ten", need no JSON escapes.
    OrderedJson arguments = {{"arg_id", "1"}, {"select", c.select}};
    auto made = graphql_request_body(c.op, arguments, document());
    ASSERT_FALSE(made) << c.select;
    EXPECT_EQ(made.error().message, c.message) << c.select;
  }
  // The letters name no field of User either, so the expected message also shows that the length
  // is checked before the fields.
  OrderedJson too_long = {{"arg_id", "1"}, {"select", std::string(16'001, 'a')}};
  EXPECT_EQ(graphql_request_body(kUser, too_long, document()).error().message, "The GraphQL selection is too long.");
  // A valid selection does not make up for a required argument that is absent; the message gives
  // the GraphQL name id, without the arg_ prefix.
  OrderedJson missing = {{"select", "id"}};
  EXPECT_EQ(graphql_request_body(kUser, missing, document()).error().message, "Missing GraphQL argument id.");
}

TEST(GraphqlRequests, SelectionsStayWithinTheirSizeAndDepth) {
  // Repeats the same field n times. Repeats are not merged before counting: 200 times id is
  // accepted and 201 times is refused.
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "id ";
    return out;
  };
  // Nested author/posts: each field and each of its sub-selections count.
  EXPECT_TRUE(body(kUser, R"({"arg_id":"1","select":")" + fields(200) + R"("})"));
  EXPECT_EQ(body(kUser, R"({"arg_id":"1","select":")" + fields(201) + R"("})").error().message,
            "The GraphQL selection exceeds 200 fields.");
  // The inner selection alone would be within the limit, but friends itself counts as well: 1 +
  // 200 = 201.
  EXPECT_EQ(body(kUser, R"({"arg_id":"1","select":"friends { )" + fields(200) + R"(}"})").error().message,
            "The GraphQL selection exceeds 200 fields.");
  // nested(2) gives "friends { friends { id } }". It uses friends because its argument has a
  // default; posts would be refused for its missing argument before the depth could matter.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "friends { ";
      close += " }";
    }
    return open + "id" + close;
  };
  // 24 levels of friends around id are accepted and one more is refused, which fixes the limit
  // from both sides.
  EXPECT_TRUE(body(kUser, R"({"arg_id":"1","select":")" + nested(24) + R"("})"));
  EXPECT_EQ(body(kUser, R"({"arg_id":"1","select":")" + nested(25) + R"("})").error().message,
            "The GraphQL selection is too deep.");
  // Past the parser's own nesting limit the text is not a selection at all.
  EXPECT_EQ(body(kUser, R"({"arg_id":"1","select":")" + nested(60) + R"("})").error().message,
            "The GraphQL selection is invalid.");
}

TEST(GraphqlRequests, ArgumentValuesAreCheckedAgainstTheirInputTypes) {
  // This has to be a copy. document() returns a temporary, so a reference into it would dangle
  // after this statement.
  const OrderedJson schema = document()["data"]["__schema"];
  const OrderedJson int_type = scalar("Int");
  struct Case {
    const char* value;
    OrderedJson type;
    const char* message;  // empty: accepted
  };
  // Int is held to 32 bits: 2147483647 passes and 2147483648 does not. ID takes strings and whole
  // numbers, but not 4.2 and not 18446744073709551615, which is beyond a signed 64-bit integer. A
  // single value stands for a list of one, so "a" fits [String], while a null inside a list is
  // judged by the element type. Enum names are case-sensitive. The value with extra also lacks
  // name and has a wrong age, so its message shows that unknown fields are reported first.
  const Case cases[] = {
      {"2147483647", int_type, ""},
      {"-2147483648", int_type, ""},
      {"2147483648", int_type, "A GraphQL argument does not match type Int."},
      {"1.5", int_type, "A GraphQL argument does not match type Int."},
      {"3", scalar("Float"), ""},
      {"42", scalar("ID"), ""},
      {"\"x\"", scalar("ID"), ""},
      {"4.2", scalar("ID"), "A GraphQL argument does not match type ID."},
      {"18446744073709551615", scalar("ID"), "A GraphQL argument does not match type ID."},
      {"1", scalar("Boolean"), "A GraphQL argument does not match type Boolean."},
      {"null", non_null(int_type), "A required GraphQL argument cannot be null."},
      {"null", int_type, ""},
      {"\"a\"", list(scalar("String")), ""},
      {"[\"a\",\"b\"]", list(scalar("String")), ""},
      {"[]", non_null(list(non_null(scalar("String")))), ""},
      {"[\"a\",null]", list(non_null(scalar("String"))), "A required GraphQL argument cannot be null."},
      {"\"ADMIN\"", named("ENUM", "Role"), ""},
      {"\"admin\"", named("ENUM", "Role"), "A GraphQL argument does not match type Role."},
      {"{\"any\":[1]}", scalar("DateTime"), ""},
      {"{\"name\":\"a\",\"nested\":{\"name\":\"b\",\"age\":3}}", named("INPUT_OBJECT", "UserInput"), ""},
      {"{\"age\":3}", named("INPUT_OBJECT", "UserInput"), "Missing GraphQL input field name."},
      {"{\"name\":\"a\",\"nested\":{\"age\":3}}", named("INPUT_OBJECT", "UserInput"), "Missing GraphQL input field name."},
      {"{\"extra\":{},\"age\":\"x\"}", named("INPUT_OBJECT", "UserInput"), "An unknown GraphQL input field was supplied."},
      {"\"a\"", named("INPUT_OBJECT", "UserInput"), "A GraphQL input object has the wrong type."},
      {"1", named("INPUT_OBJECT", "Missing"), "GraphQL references a type missing from introspection."},
  };
  for (const auto& c : cases) {
    auto checked = check_input_value(OrderedJson::parse(c.value), c.type, schema, 0);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(checked) << c.value << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.value;
      EXPECT_EQ(checked.error().message, c.message) << c.value;
    }
  }
  // Each wrapper and input object adds one level.
  OrderedJson deep = OrderedJson::parse(R"({"name":"a"})");
  // 23 rounds around the first object make 24 nested objects. Counted from 0, the innermost object
  // is at level 23, its name at 24, and the String inside the NON_NULL at 25, which is too deep.
  for (int i = 0; i < 23; ++i) deep = {{"name", "a"}, {"nested", deep}};
  EXPECT_EQ(check_input_value(deep, named("INPUT_OBJECT", "UserInput"), schema, 0).error().message,
            "GraphQL arguments are too deeply nested.");
  OrderedJson shallower = OrderedJson::parse(R"({"name":"a"})");
  // One round fewer puts that innermost String at level 24, which is still accepted.
  for (int i = 0; i < 22; ++i) shallower = {{"name", "a"}, {"nested", shallower}};
  EXPECT_TRUE(check_input_value(shallower, named("INPUT_OBJECT", "UserInput"), schema, 0));
}

TEST(GraphqlDocuments, ValuesInASelectionBecomeJson) {
  auto parsed = graphql::parse_executable_document(
      R"({ f(a: 1, b: -2.5e1, c: "x\u00e9\"\n", d: """
          block
            text
        """, e: true, g: null, h: RED, i: [1, [2]], j: {z: 1, a: {y: 2}}) })",
      50);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const auto& args = parsed->definitions.at(0).selection.items.at(0).arguments;
  ASSERT_EQ(args.size(), 9u);
  OrderedJson values = OrderedJson::object();
  for (const auto& a : args) values[a.name] = *selection_value_json(a.value);
  // The enum value RED becomes a string and -2.5e1 becomes the float -25.0. The keys of j come out
  // sorted, a before z, although they were written the other way round; the comparison is of
  // dumped text, so that order counts.
  EXPECT_EQ(values.dump(), OrderedJson::parse(R"({"a":1,"b":-25.0,"c":"xé\"\n","d":"block\n  text","e":true,
    "g":null,"h":"RED","i":[1,[2]],"j":{"a":{"y":2},"z":1}})").dump());
  // Each text breaks one rule of the grammar: a leading zero, a point without digits after it, an
  // unclosed string, a number running into a name, an alias without a field, an empty selection, a
  // lone surrogate, a fragment without its type, an operation without a selection, and a fragment
  // named on.
  for (const char* bad : {"{ f(a: 01) }", "{ f(a: 1.) }", "{ f(a: \"x) }", "{ f(a: 1x) }", "{ a b: }", "{ }",
                          "{ f(a: \"\\ud800\") }", "{ ... on }", "{ f } query", "fragment on on T { a }"}) {
    EXPECT_FALSE(graphql::parse_executable_document(bad, 50)) << bad;
  }
  // The comment runs to the line break and the comma counts as white space, so neither separates
  // or joins the definitions. Variables, their defaults and directives are accepted on an
  // operation by the parser itself; refusing directives in a selection is left to the request
  // builder.
  auto two = graphql::parse_executable_document("{ a } # a comment\n, query Q($v: [Int!]! = [1]) @d { b }", 50);
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->definitions.size(), 2u);
  EXPECT_EQ(two->definitions[1].kind, graphql::Definition::Kind::operation);
}

}  // namespace
}  // namespace qv::connectors
