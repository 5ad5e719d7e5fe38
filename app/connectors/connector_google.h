#pragma once
// A connection's operations by its kind, the address rule of every endpoint, the built-in
// Microsoft Graph and Google service catalogues, and the tool names operations are offered
// under.
//
// Thread safety: pure functions; the catalogues are constant data.

#include <string>
#include <string_view>
#include <vector>

#include "app/connectors/connector_schema.h"
#include "app/core/result.h"

namespace qv::connectors {

// "connector_{connection id}_{first 6 bytes of SHA-256 of the operation id, in hex}".
std::string operation_tool_name(std::string_view connection_id, std::string_view operation_id);
// The names of one listing, in order; two operations of one id fail with "The API
// description has duplicate operation names.".
Result<std::vector<std::string>> operation_tool_names(std::string_view connection_id,
                                                      const std::vector<ApiOperation>& operations);

}  // namespace qv::connectors
