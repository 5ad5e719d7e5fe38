// The operations of a connection are read afresh for every turn. This measures one such
// listing (read_api_operations and the tool names) of
//   - a synthetic OpenAPI document of 5,000 operations and about 10 MiB whose parameters and
//     bodies share component schemas through references, and
//   - a GraphQL introspection result with recursive boolean filters (_and, _or, _not) of the
//     kind generated GraphQL APIs publish,
// against the goal of 100 ms per listing, and prints the peak resident memory after each.
//
//   connector_operations [rounds]     (5 by default)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/connectors/connector_google.h"
#include "app/connectors/connectors.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// The goal is printed and not enforced: a slower listing still ends with exit code 0, so a caller
// has to read the ratio in the output.
constexpr double kGoalMs = 100.0;

// Builds 50 component schemas, S0 to S49, and one path with a single post operation per count.
// Operations refer straight to S0 to S4, and those reach lower ones through parent, so the longest
// chain from an operation is S4, S3, S2, S1, S0.
OrderedJson openapi_document(int operations) {
  OrderedJson schemas = OrderedJson::object();
  for (int s = 0; s < 50; ++s) {
    OrderedJson properties = OrderedJson::object();
    for (int p = 0; p < 20; ++p)
      properties[fmt::format("field{}", p)] = {{"type", "string"}, {"description", std::string(40, 'd')}};
    // S0 gets no parent, which ends the chain. Each reference points to a lower number, so unlike
    // the GraphQL filters these schemas hold no cycle.
    if (s > 0) properties["parent"] = {{"$ref", fmt::format("#/components/schemas/S{}", s - 1)}};
    schemas[fmt::format("S{}", s)] = {{"type", "object"}, {"properties", std::move(properties)}};
  }
  OrderedJson paths = OrderedJson::object();
  for (int i = 0; i < operations; ++i) {
    OrderedJson op = OrderedJson::object();
    op["operationId"] = fmt::format("op{}", i);
    op["summary"] = fmt::format("Operation {} of the synthetic API, with a description of some length.", i);
    // This text makes up the bulk of the document: 1,600 bytes times 5,000 operations is 8,000,000
    // bytes, about 7.6 MiB before the schemas and parameters are added.
    op["description"] = std::string(1600, 'x');
    // The filter schema repeats every five operations and the body schema every three. Operation 7
    // takes S2 for its filter (7 % 5) and S1 for its body (7 % 3), so the two references of one
    // operation often lead to different chains.
    op["parameters"] = OrderedJson::array({
        {{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}},
        {{"name", "limit"}, {"in", "query"}, {"schema", {{"type", "integer"}, {"maximum", 100}}}},
        {{"name", "filter"}, {"in", "query"}, {"schema", {{"$ref", fmt::format("#/components/schemas/S{}", i % 5)}}}},
    });
    op["requestBody"] = {
        {"required", true},
        {"content", {{"application/json", {{"schema", {{"$ref", fmt::format("#/components/schemas/S{}", i % 3)}}}}}}}};
    // The doubled braces come out as single ones, so operation 7 lands at /things7/{id}, matching
    // the path parameter named id. The number keeps the keys distinct; a repeated key would
    // overwrite an earlier operation and shrink the count.
    paths[fmt::format("/things{}/{{id}}", i)] = {{"post", std::move(op)}};
  }
  OrderedJson doc = OrderedJson::object();
  doc["openapi"] = "3.0.3";
  doc["info"] = {{"title", "Synthetic"}, {"version", "1"}};
  doc["paths"] = std::move(paths);
  doc["components"] = {{"schemas", std::move(schemas)}};
  return doc;
}

// A named type ends a chain of wrappers, hence the null ofType.
OrderedJson type_ref(const std::string& kind, const std::string& name) {
  return {{"kind", kind}, {"name", name}, {"ofType", nullptr}};
}
// A wrapper has no name of its own and carries the wrapped type in ofType. A LIST around a
// NON_NULL around table0_bool_exp stands for [table0_bool_exp!].
OrderedJson wrap(const std::string& kind, OrderedJson inner) {
  return {{"kind", kind}, {"name", nullptr}, {"ofType", std::move(inner)}};
}
OrderedJson input_field(const std::string& name, OrderedJson type) {
  return {{"name", name}, {"type", std::move(type)}, {"defaultValue", nullptr}};
}

// Each table contributes a filter input, an empty object type and a query field taking that
// filter. The filters refer to themselves and to the next table's filter, so code that expands
// them has to stop at a type it has already entered.
OrderedJson graphql_document(int tables) {
  OrderedJson types = OrderedJson::array();
  for (const char* s : {"String", "Int", "Boolean", "ID", "Float"}) types.push_back({{"kind", "SCALAR"}, {"name", s}});
  // Comparison inputs are made for String and Int alone, because the id and name fields of the
  // table filters use no others.
  for (const char* s : {"String", "Int"}) {
    OrderedJson fields = OrderedJson::array();
    for (const char* op : {"_eq", "_neq", "_gt", "_lt"}) fields.push_back(input_field(op, type_ref("SCALAR", s)));
    fields.push_back(input_field("_in", wrap("LIST", wrap("NON_NULL", type_ref("SCALAR", s)))));
    types.push_back({{"kind", "INPUT_OBJECT"}, {"name", fmt::format("{}_comparison_exp", s)}, {"inputFields", fields}});
  }
  OrderedJson query_fields = OrderedJson::array();
  for (int t = 0; t < tables; ++t) {
    const std::string name = fmt::format("table{}", t);
    const std::string exp = name + "_bool_exp";
    OrderedJson fields = OrderedJson::array();
    fields.push_back(input_field("_and", wrap("LIST", wrap("NON_NULL", type_ref("INPUT_OBJECT", exp)))));
    fields.push_back(input_field("_or", wrap("LIST", wrap("NON_NULL", type_ref("INPUT_OBJECT", exp)))));
    // This one refers to its own type without a list around it, so the recursion is reached both
    // through wrappers and directly.
    fields.push_back(input_field("_not", type_ref("INPUT_OBJECT", exp)));
    fields.push_back(input_field("id", type_ref("INPUT_OBJECT", "Int_comparison_exp")));
    fields.push_back(input_field("name", type_ref("INPUT_OBJECT", "String_comparison_exp")));
    // The remainder closes the tables into a ring: with four tables, table3 refers back to table0,
    // and no reference names a type that is absent.
    fields.push_back(input_field("related", type_ref("INPUT_OBJECT", fmt::format("table{}_bool_exp", (t + 1) % tables))));
    types.push_back({{"kind", "INPUT_OBJECT"}, {"name", exp}, {"inputFields", fields}});
    // The object has no fields, yet it must be listed so that the return type of the query field
    // can be found by name.
    types.push_back({{"kind", "OBJECT"}, {"name", name}, {"fields", OrderedJson::array()}});
    OrderedJson args = OrderedJson::array({input_field("where", type_ref("INPUT_OBJECT", exp)),
                                           input_field("limit", type_ref("SCALAR", "Int"))});
    query_fields.push_back({{"name", name},
                            {"args", std::move(args)},
                            {"type", wrap("NON_NULL", wrap("LIST", type_ref("OBJECT", name)))}});
  }
  // The name has to equal the one given under queryType below, since that is the link from the
  // schema to its query fields.
  types.push_back({{"kind", "OBJECT"}, {"name", "Query"}, {"fields", std::move(query_fields)}});
  return {{"data", {{"__schema", {{"queryType", {{"name", "Query"}}}, {"types", std::move(types)}}}}}};
}

// The value is the high-water mark of the whole process and never falls. The figure printed after
// the GraphQL run therefore includes whatever the OpenAPI run reached before it.
long peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, so one division by 1024 gives MiB.
  return usage.ru_maxrss / 1024;
}

// Needs at least one round, because the median is read from the list of times without a check for
// an empty one; main clamps the argument for this.
void measure(const char* what, const connectors::ApiConnection& connection, int rounds) {
  std::vector<double> ms;
  std::size_t operations = 0, schema_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto ops = connectors::read_api_operations(connection);
    if (!ops) {
      std::fprintf(stderr, "%s: %s\n", what, ops.error().message.c_str());
      std::exit(1);
    }
    auto names = connectors::operation_tool_names(connection.id, *ops);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    operations = ops->size();
    // Starting again in each round makes the total that of the last listing, not a sum over the
    // rounds. The counting comes after the time is taken and so does not add to it.
    schema_bytes = 0;
    for (const auto& op : *ops) schema_bytes += connectors::compact_json_size(op.input_schema);
    (void)names;
  }
  std::sort(ms.begin(), ms.end());
  // Takes the middle of an odd count and the upper of the two middle values of an even one: index
  // 2 for both 5 and 4 rounds.
  const double median = ms[ms.size() / 2];
  std::printf("%-34s %6zu operations, input schemas %8.1f MiB: median %8.1f ms per listing (goal %.0f ms, ratio %.2f), "
              "peak memory %ld MiB\n",
              what, operations, static_cast<double>(schema_bytes) / (1024 * 1024), median, kGoalMs, median / kGoalMs,
              peak_mib());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  connectors::ApiConnection openapi;
  openapi.id = "0123456789abcdef0123456789abcdef";
  openapi.kind = "openapi";
  openapi.document = openapi_document(5000);
  std::printf("OpenAPI document: %.1f MiB of compact JSON\n",
              static_cast<double>(connectors::compact_json_size(openapi.document)) / (1024 * 1024));
  measure("OpenAPI, 5,000 operations", openapi, rounds);

  // The copy brings the same id along. The first connection stays in scope, so its document is
  // still held in memory while the second is measured.
  connectors::ApiConnection graphql = openapi;
  graphql.kind = "graphql";
  graphql.document = graphql_document(4);
  measure("GraphQL, recursive filters", graphql, rounds);
  return 0;
}
