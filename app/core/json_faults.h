#pragma once
// What can still be read of a text the depth-limited readers of app/core/json.h refused:
// the library's own words for why it is not JSON, and the envelope of a text that is JSON
// but nests too deeply. Neither builds the refused value.
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv {

// Why `text` is not JSON, for readers that show the library's own words: its parse error
// (`what()`, with the "[json.exception...]" prefix) and the byte where it stopped, or, for
// nesting past the limit, the sentence of `parse_json` with `too_deep` set. None when `text`
// is JSON.
struct JsonFault {
  std::string message;
  std::size_t byte = 0;
  bool too_deep = false;
};
std::optional<JsonFault> json_fault(std::string_view text, std::string_view what = "JSON text");

// The members of the top-level object of `text` whose values are neither arrays nor
// objects, read without building the rest: however deeply the other members nest, the
// envelope of a message (its "id", its "method") can still be told, for instance to fail
// the request whose answer was too deep to read. None when `text` is not a JSON object.
std::optional<Json> top_level_scalars(std::string_view text);

}  // namespace qv
