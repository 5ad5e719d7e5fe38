/*
 * Cuts both texts into line views, fills a table of longest common matches from the end, then
 * walks it from the start to emit keep, remove and add operations. The context pass marks the
 * operations near a change, and the renderer prints those and folds each run of others into one
 * marker line. The views point into the caller's texts, while the operations own copies and can
 * outlive them.
 */
#include "app/coding/line_diff.h"

#include <algorithm>
#include <cstdint>

namespace qv::coding {

std::vector<std::string_view> diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    // Lines "a\r\n" and "a\n" therefore compare equal. A last line without a line feed keeps its
    // carriage return.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<DiffOp> diff_line_ops(std::string_view old_text, std::string_view new_text) {
  const auto o = diff_lines(old_text);
  const auto n = diff_lines(new_text);
  const std::size_t m = o.size();
  const std::size_t w = n.size() + 1;
  // Entry (i, j) is the longest match between old lines from i and new lines from j. The extra
  // zero row and column stand for the used-up texts, so i + 1 and j + 1 stay in range.
  std::vector<std::uint32_t> table((m + 1) * w, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * w + j]; };
  for (std::size_t i = m; i-- > 0;)
    for (std::size_t j = n.size(); j-- > 0;)
      at(i, j) = o[i] == n[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  std::vector<DiffOp> ops;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < m && j < n.size()) {
    if (o[i] == n[j]) {
      ops.push_back({i + 1, j + 1, ' ', std::string(o[i])});
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      // Taken only when skipping the new line keeps a strictly longer match. On a tie the removal
      // goes first: "x" against "y" gives "- x", then "+ y".
      ops.push_back({std::nullopt, j + 1, '+', std::string(n[j])});
      ++j;
    } else {
      ops.push_back({i + 1, std::nullopt, '-', std::string(o[i])});
      ++i;
    }
  }
  for (; i < m; ++i) ops.push_back({i + 1, std::nullopt, '-', std::string(o[i])});
  for (; j < n.size(); ++j) ops.push_back({std::nullopt, j + 1, '+', std::string(n[j])});
  return ops;
}

std::optional<std::vector<bool>> select_diff_context(const std::vector<DiffOp>& ops) {
  std::vector<bool> shown(ops.size(), false);
  bool changed = false;
  for (std::size_t e = 0; e < ops.size(); ++e) {
    if (ops[e].mark == ' ') continue;
    changed = true;
    // The index is unsigned, so it is compared before subtracting. A change at 1 of 10 operations
    // shows 0 to 4.
    std::size_t from = e >= kDiffContextLines ? e - kDiffContextLines : 0;
    std::size_t to = std::min(ops.size() - 1, e + kDiffContextLines);
    for (std::size_t k = from; k <= to; ++k) shown[k] = true;
  }
  if (!changed) return std::nullopt;
  return shown;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text) {
  const auto ops = diff_line_ops(old_text, new_text);
  const auto shown = select_diff_context(ops);
  if (!shown) return "No change.";
  std::string out;
  bool hiding = false;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if ((*shown)[k]) {
      out += ops[k].mark;
      out += ' ';
      out += ops[k].text;
      out += '\n';
      hiding = false;
    } else if (!hiding) {
      out += "  …\n";
      hiding = true;
    }
  }
  return out;
}

}  // namespace qv::coding
