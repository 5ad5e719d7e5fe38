#pragma once
// The JSON types of the program. `OrderedJson` wherever key order is part of a format
// (stored records, settings.json, wire bodies that peers compare); `Json` elsewhere.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; the error sentence names what was being read.
Result<Json> parse_json(std::string_view text, std::string_view what = "JSON text");
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what = "JSON text");

// Compact dump that never throws on invalid UTF-8 (replaces it).
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

}  // namespace qv
