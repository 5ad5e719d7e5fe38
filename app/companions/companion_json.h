#pragma once
// The JSON form of `Companion`: twenty camelCase keys, always all present, in a fixed order.
// Reading accepts the keys in any order, ignores unknown keys, fills the defaulted ones and
// refuses a missing required key or a wrong type with the reader's own sentence
// ("missing field `name`", "invalid type: string \"yes\", expected a boolean").

#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"

namespace qv::companions {

OrderedJson companion_to_json(const Companion& companion);
// A JSON array of records, in the given order.
OrderedJson companions_to_json(const std::vector<Companion>& companions);
// Compact text of one record, as command results carry it.
std::string companion_to_json_text(const Companion& companion);

// Keys are checked in the object's own order, so the first bad key of the input is named;
// missing keys are reported after that, in declaration order.
Result<Companion> companion_from_json(const OrderedJson& value);
Result<Companion> companion_from_json(const Json& value);
Result<Companion> companion_from_json_text(std::string_view text);

}  // namespace qv::companions
