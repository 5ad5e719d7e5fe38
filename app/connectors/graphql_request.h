#pragma once
// The body of a call to a GraphQL operation: every supplied argument checked against its
// input type in the saved introspection result, the companion's selection (or a default of
// the result's scalar fields) parsed and checked field by field, and the query written with
// variables. The operation keyword, name, variables and root field come from the stored
// operation, so a selection can neither pick another root field nor add an operation.
//
// Thread safety: pure functions; the introspection document is only read.

#include <cstddef>
#include <string>

#include "app/connectors/connector_schema.h"
#include "app/connectors/graphql_document.h"

namespace qv::connectors {

inline constexpr std::size_t kMaxGraphqlSelectionBytes = 16'000;
inline constexpr int kGraphqlParserNesting = 50;
inline constexpr int kMaxGraphqlSelectionDepth = 25;
inline constexpr int kMaxGraphqlSelectionItems = 200;
inline constexpr int kMaxGraphqlValueDepth = 24;
inline constexpr std::size_t kDefaultSelectionNames = 20;

// {"query", "variables", "operationName": "Quonvelli"} for `operation` (a GraphQL one) with
// the companion's `arguments` ("arg_{name}" and "select") against the connection's document.
Result<OrderedJson> graphql_request_body(const ApiOperation& operation, const OrderedJson& arguments,
                                         const OrderedJson& document);

// "__typename" and the first scalar and enum fields that need no argument, 20 names at most.
Result<std::string> default_selection(const OrderedJson& type, const OrderedJson& schema);

Result<void> check_selection(const graphql::SelectionSet& set, const OrderedJson& type, const OrderedJson& schema,
                             int depth, int& items);
Result<void> check_input_value(const OrderedJson& value, const OrderedJson& type_reference, const OrderedJson& schema,
                               int depth);
Result<OrderedJson> selection_value_json(const graphql::Value& value);

}  // namespace qv::connectors
