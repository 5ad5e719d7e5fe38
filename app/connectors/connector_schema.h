#pragma once
// The operations of a web-API description: one `ApiOperation` per operation, with the JSON
// Schema of the arguments a model supplies. OpenAPI 3 and Swagger 2.0 documents are read
// here; Google Discovery documents in discovery.h and GraphQL introspection results in
// connector_graphql.h fill the same record.
//
// Each input schema is self-contained: the local references it needs are copied into its
// "$defs", so a model never sees the rest of the document. Object members keep the order
// read or inserted; that order is part of the output.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::connectors {

// Bounds of one operation's reading.
inline constexpr int kMaxSchemaDepth = 128;
inline constexpr int kMaxReferenceChain = 32;
inline constexpr std::size_t kMaxClosureBytes = 20 * 1024 * 1024;  // compact JSON of all "$defs"
inline constexpr std::size_t kMaxClosureDefinitions = 20'000;
inline constexpr std::size_t kMaxDescriptionChars = 700;

struct ApiParameter {
  std::string name;
  std::string location;  // "path", "query", "header", "cookie", "formData"
  std::string style;
  bool required = false;
  bool explode = false;
};

struct GraphqlArgument {
  std::string name;
  std::string type_text;  // as a variable declaration writes it, e.g. [ID!]!
  bool required = false;
};

struct GraphqlOperation {
  std::string root;   // "query" or "mutation"
  std::string field;
  std::vector<GraphqlArgument> arguments;
  std::string return_type;
};

struct ApiOperation {
  std::string id;
  std::string description;
  std::string method;  // GET ... OPTIONS, or GRAPHQL_QUERY / GRAPHQL_MUTATION
  std::string path;    // the path template as keyed; empty for GraphQL
  std::vector<ApiParameter> parameters;
  std::optional<std::string> content_type;
  std::optional<GraphqlOperation> graphql;
  std::optional<std::string> destination;  // the base address of a Google bundle operation
  OrderedJson input_schema;
  OrderedJson encoding;  // the chosen media type's "encoding", or null
  bool body_required = false;
};

// The operations in document order, or the sentence of the first fault (no partial list).
Result<std::vector<ApiOperation>> read_openapi_operations(const OrderedJson& document);

// The RFC 6901 pointer `pointer` (without "#") in `document`, or none.
const OrderedJson* resolve_json_pointer(const OrderedJson& document, std::string_view pointer);
// Where a chain of local references starting at `value` ends (at most 31 are followed).
Result<const OrderedJson*> resolve_operation_ref(const OrderedJson& value, const OrderedJson& document);
Result<const OrderedJson*> resolve_body_schema_ref(const OrderedJson& value, const OrderedJson& document);
// A copy of the parameter or request body `value` refers to, with the members written beside
// its "$ref" laid over the target.
Result<OrderedJson> resolve_parameter(const OrderedJson& value, const OrderedJson& document);

// The lower-case essence ("type/subtype") of a media type.
Result<std::string> parse_media_type(std::string_view text);
bool is_json_media_type(std::string_view text);
// The schema of one file value of a multipart body.
OrderedJson upload_schema();

// An empty object with room for `members`. An ordered object is a vector of pairs with a
// const key, which grows by copying its members: a member inserted before the object has
// room copies the whole subtree it holds.
OrderedJson object_with_room(std::size_t members);
// {"type": "array", "items": items}, without copying `items`.
OrderedJson array_schema(OrderedJson items);
// The first `kMaxDescriptionChars` characters.
std::string operation_description(std::string_view text);
// The length of `value.dump()`, without writing it.
std::size_t compact_json_size(const OrderedJson& value);

}  // namespace qv::connectors
