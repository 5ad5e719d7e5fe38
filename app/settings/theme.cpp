/*
 * Looks a theme name up in a fixed table of renames and returns its replacement, or a copy of the
 * input.
 */
#include "app/settings/theme.h"

#include <array>
#include <utility>

namespace qv::settings {

std::string normalize_theme(std::string_view theme) {
  // No replacement is itself an old name, so one lookup is enough.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRenamed{{
      {"fern", "tide"},
      {"ember", "nocturne"},
      {"velvet", "aurora"},
      {"glacier", "luna"},
      {"midnight", "luna"},
      {"obsidian", "luna"},
      {"espresso", "nocturne"},
  }};
  for (const auto& [old_name, current] : kRenamed)
    if (theme == old_name) return std::string(current);
  return std::string(theme);
}

}  // namespace qv::settings
