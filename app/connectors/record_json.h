#pragma once
// Stored connector records (a connection's row, a stored OAuth credential) are read from
// their text with one rule nlohmann's parser does not keep: a member given twice makes the
// record unreadable. Pure.

#include <initializer_list>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::connectors {

// The value of `text` with object members in the order written, nested no deeper than
// kJsonMaxDepth; fails when the top-level object, or an object that is the value of one of
// its `nested` members, holds a member twice. The failure's text is not for the user.
Result<OrderedJson> parse_record_json(std::string_view text, std::initializer_list<std::string_view> nested);

}  // namespace qv::connectors
