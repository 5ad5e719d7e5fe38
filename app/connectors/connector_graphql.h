#pragma once
// A saved GraphQL introspection result read into operations: one per field of the query and
// mutation root types, with the JSON Schema of its arguments ("arg_{name}", and "select" for
// fields that return objects). Input objects are copied in place, cut at depth 25 and, past
// 20 MiB of compact JSON in one operation, cut to {"type": "object"} where they stand, so
// recursive filter inputs (_and, _or, _not) stay bounded.
//
// Thread safety: pure functions; nothing is cached.

#include <string>
#include <string_view>
#include <vector>

#include "app/connectors/connector_schema.h"

namespace qv::connectors {

inline constexpr int kMaxGraphqlInputDepth = 25;
inline constexpr int kMaxGraphqlTypeDepth = 16;

Result<std::vector<ApiOperation>> read_graphql_operations(const OrderedJson& document);

// "/data/__schema", else "__schema", else the document itself when it has "types".
Result<const OrderedJson*> graphql_schema_root(const OrderedJson& document);
Result<const OrderedJson*> find_graphql_type(const OrderedJson& schema, std::string_view name);
// 1-200 bytes of ASCII letters, digits and "_", not starting with a digit.
Result<void> check_graphql_name(std::string_view name);
// The named type at the end of a type reference (16 steps at most).
Result<std::string> named_type_of(const OrderedJson& type_reference);
Result<OrderedJson> graphql_input_schema(const OrderedJson& type_reference, const OrderedJson& schema, int depth);
// The reference in GraphQL type syntax, e.g. [ID!]!.
Result<std::string> graphql_type_text(const OrderedJson& type_reference, int depth);

}  // namespace qv::connectors
