/*
 * Builds the bullet list of companions, taking each one's first non-blank instruction line as its
 * summary.
 */
#include "app/companions/companion_lines.h"

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::companions {

namespace {

std::string first_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a newline `end` is npos, and substr then takes all the remaining text.
    std::string line = trim(text.substr(0, end));
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

std::vector<std::string> bullet_lines(std::span<const Companion> companions, std::string_view leave_out) {
  std::vector<std::string> out;
  for (const auto& c : companions) {
    if (c.id == leave_out) continue;
    // Blank instructions give an empty line, so the bullet is the bare name without a colon.
    const std::string line = cut_chars(first_line(c.instructions), 80);
    out.push_back(line.empty() ? fmt::format("- {}", c.name) : fmt::format("- {}: {}", c.name, line));
  }
  return out;
}

}  // namespace qv::companions
