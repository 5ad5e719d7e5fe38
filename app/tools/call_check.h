#pragma once
// The schema check of a model's tool call: loosely typed arguments are repaired against the
// tool's `input_schema`, then the call is held against the schema. Messages of a check that
// stops a call end with "No action was taken.".
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/tools/tool_list.h"

namespace qv::tools {

// Arguments sent as a JSON text that holds an object become that object; any other value
// stays as it is.
OrderedJson parse_argument_text(OrderedJson arguments);

// Repairs argument types in place by the property schemas of `input_schema` (texts of numbers
// and booleans, numbers for strings, JSON texts for arrays and objects, enum values in
// another letter case). Arguments that are not an object are left alone.
void repair_tool_arguments(const OrderedJson& input_schema, OrderedJson& arguments);

// The first failed check of the call, or none: the tool is not in the turn's list, the
// arguments are no object, a required property is missing, a value has the wrong type or is
// not one of its enum.
std::optional<std::string> check_tool_call(const ToolList& list, std::string_view name, const OrderedJson& arguments);

}  // namespace qv::tools
