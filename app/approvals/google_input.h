#pragma once
// The check of a model's input against a Google Discovery request schema (`required`,
// `properties`, `additionalProperties`, `items`) before any request is sent.

#include <string>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::approvals {

// The first problem as a sentence ending "No request was sent.".
Result<void> google_input_check(const OrderedJson& schema, const OrderedJson& input, int depth = 0);

}  // namespace qv::approvals
