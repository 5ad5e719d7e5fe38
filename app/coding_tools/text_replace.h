#pragma once
// Replacing a model's `old_text` in a file's text: the exact text first; failing that, whole
// lines compared without trailing whitespace and with typographic look-alikes (curly quotes,
// dashes, special spaces) read as ASCII, so a line copied slightly wrong still lands. Pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::coding_tools {

struct ReplaceOutcome {
  std::string text;
  std::size_t replacements = 0;
  bool tolerant = false;  // the line matching that ignores typography and trailing whitespace
};

// Each listed typographic character as its ASCII counterpart (for comparing only: the
// ellipsis becomes one full stop).
std::string normalize_typography(std::string_view text);

// Every piece of the text split at "\n" (a trailing empty piece kept), without trailing
// whitespace and normalised.
std::vector<std::string> normalized_old_lines(std::string_view text);

// The content with `old_text` replaced by `new_text`, or the sentence saying why not.
Result<ReplaceOutcome> replace_in_text(std::string_view content, std::string_view old_text, std::string_view new_text,
                                       bool replace_all);

}  // namespace qv::coding_tools
