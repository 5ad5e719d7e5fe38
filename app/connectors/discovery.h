#pragma once
// Google API Discovery documents read into operations, one per method, under a fixed policy
// keyed by the document's "name" and "version" and the method's "id": some methods are
// never offered, some parameters and bodies are always required, some request schemas are
// narrowed. Discovery "$ref"s are copied in place, cut at depth 25 and, past 20 MiB of
// compact JSON in one operation, cut to {"type": "object"} where they stand.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connectors/connector_schema.h"

namespace qv::connectors {

inline constexpr int kMaxDiscoveryResourceDepth = 24;
inline constexpr int kMaxDiscoverySchemaDepth = 25;

// Appends the operations of `node` and its resources (depth-first) to `out`.
Result<void> read_discovery_operations(const OrderedJson& node, const OrderedJson& document,
                                       std::vector<ApiOperation>& out, int depth);
// The JSON Schema of a Discovery schema, references copied in place.
Result<OrderedJson> convert_discovery_schema(const OrderedJson& schema, const OrderedJson& document, int depth);
bool keep_discovery_parameter(const OrderedJson& document, std::string_view name);
// "name" and "version", each empty when missing or not a text.
std::pair<std::string, std::string> discovery_name_version(const OrderedJson& document);

}  // namespace qv::connectors
