#pragma once
// A stream chunk's text read while the JSON parser walks it, without building the value.
// Only for the common chunks: anything the whole reading must judge (an error, a finish
// reason of "error", a key it follows given twice, text that is not JSON) makes it give up.

#include <string>
#include <string_view>

namespace qv::providers {

enum class ChunkText {
  first_choice_delta_content,  // chat completions: choices[0].delta.content
  delta_text,                  // messages: delta.text
};

// True when certain: no error is reported (as `reply_error_text` reads one) and `text` is the
// string at `where`, empty when there is none or it is not a string.
bool quick_chunk_text(std::string_view data, ChunkText where, std::string& text);

}  // namespace qv::providers
