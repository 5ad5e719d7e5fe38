#pragma once
// nlohmann keeps the last of a repeated key, so a reader whose format forbids repeats parses
// through here: to refuse them, to learn of them, or to watch every key as it is read. All of
// these parse under the depth limit of app/core/json.h.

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

// What a reader does with a key that one object names twice. The library keeps the last
// value; a format in which a repeated field is an error refuses the whole text instead
// ("The {what} repeats the key \"{key}\".").
enum class RepeatedKeys { last_wins, refused };
Result<Json> parse_json(std::string_view text, std::string_view what, RepeatedKeys repeats);
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what, RepeatedKeys repeats);

// With nlohmann's parser callback, keys in the text's order, like the `Json` reader of that
// kind in app/core/json.h, in time linear in the text. The callback sees every event, with
// the depth and value nlohmann gives it, even inside what it dropped; its false drops the
// container it is told of at the start or the end, the member at its key, or the value.
Result<OrderedJson> parse_ordered_json(std::string_view text, std::string_view what,
                                       const OrderedJson::parser_callback_t& watch);

}  // namespace qv
