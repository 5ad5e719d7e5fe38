#pragma once
// Where a text spells a secret once read the way a reader (or a model) reads it: JSON,
// JavaScript and C escapes (octal ones too), percent-encoding ("%u" included),
// quoted-printable and HTML character references (leading zeros and all) decoded, again while
// a decoding made a new one, and invisible characters dropped. Each reading is searched for
// the secret as it is, with the NULs of UTF-16 left out, as a list of byte numbers (decimal or
// "0x"), in hex of either case (of its UTF-8 or UTF-16 bytes) with or without separators or
// "0x" between the bytes, and inside base64 or base64url at each of the three byte offsets a
// longer encoded text can give it, also across line breaks.
//
// Thread safety: pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A [start, end) byte range of a text.
using TextSpan = std::pair<std::size_t, std::size_t>;

// The ranges of `text`, unsorted and possibly overlapping, that spell one of `secrets` in any
// of the readings above. A range covers whole escapes, so replacing it leaves no part of one.
// With `join_quoted`, a secret split over quoted strings that are put together (`"ab" + "cd"`,
// `"ab", "cd"` or `"ab" "cd"`) is found too.
std::vector<TextSpan> decoded_secret_spans(std::string_view text, const std::vector<std::string>& secrets,
                                           bool join_quoted);

// The text with each of those ranges, merged where they overlap, replaced by "[redacted]".
// Only the first `keep` bytes are kept, and a writing that starts within them goes whole; a
// kept text that ends in the start of a secret (padded as it may be) loses that start too.
std::string redact_decoded_secrets(std::string_view text, const std::vector<std::string>& secrets,
                                   std::size_t keep = std::string_view::npos);

// The most bytes one of `secrets` takes in any of those writings: every byte as a long
// character reference with an invisible character beside it. Read that far past a cut, a
// writing the cut crosses is found whole.
std::size_t longest_secret_writing(const std::vector<std::string>& secrets);

}  // namespace qv
