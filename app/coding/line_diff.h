#pragma once
// The line diff every preview shows: a longest-common-subsequence match of two texts' lines,
// each change with three unchanged lines around it, hidden stretches as one "…" line.
// Pure; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::coding {

inline constexpr std::size_t kDiffContextLines = 3;

struct DiffOp {
  std::optional<std::size_t> old_line;  // 1-based; none for an added line
  std::optional<std::size_t> new_line;  // 1-based; none for a removed line
  char mark = ' ';                      // ' ' unchanged, '-' removed, '+' added
  std::string text;
};

// Lines cut at line feeds, a carriage return before one dropped, no empty line after a final one.
std::vector<std::string_view> diff_lines(std::string_view text);

// The operations in display order; a replaced line shows its removal before its addition.
// The table grows with the product of the line counts: callers bound their texts.
std::vector<DiffOp> diff_line_ops(std::string_view old_text, std::string_view new_text);

// Which operations are shown; none when nothing changed.
std::optional<std::vector<bool>> select_diff_context(const std::vector<DiffOp>& ops);

// The rendered diff, or "No change.".
std::string unified_diff(std::string_view old_text, std::string_view new_text);

}  // namespace qv::coding
