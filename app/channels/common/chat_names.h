#pragma once
// The name filter that chat keys and shown names of inbound callers go through.
//
// Thread safety: a plain function.

#include <string>
#include <string_view>

namespace qv::channels {

// Keeps ASCII letters and digits, other alphabetic or numeric characters, and "-", ".", ":",
// "@", "_" (and the space when `keep_space`), at most 64 kept; the space form is trimmed.
std::string filter_name(std::string_view text, bool keep_space);

}  // namespace qv::channels
