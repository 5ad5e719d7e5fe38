#pragma once
// UTF-8 helpers of the hook program, which links no text library of the desktop program.

#include <string>
#include <string_view>

namespace qv::hook {

bool valid_utf8(std::string_view bytes);
// The bytes with each invalid sequence (its maximal ill-formed part) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The longest prefix of valid UTF-8 `text` of at most `max_bytes` that ends on a character
// boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);
// Lossy conversion, then Unicode white space trimmed from both ends.
std::string trimmed_text(std::string_view bytes);

}  // namespace qv::hook
