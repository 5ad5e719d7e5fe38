#pragma once
// nlohmann keeps the last of a repeated key, so a reader whose format forbids repeats parses
// through here to learn of them.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv {

struct JsonNotingRepeats {
  Json value;
  std::optional<std::string> repeated_member;  // the first member one object repeats, if any
};

// Parses like `parse_json` and names the first repeated member.
Result<JsonNotingRepeats> parse_json_noting_repeats(std::string_view text, std::string_view what = "JSON text");

}  // namespace qv
