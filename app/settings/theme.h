#pragma once
// Theme names shared by the settings record and the companions.

#include <string>
#include <string_view>

namespace qv::settings {

// Maps retired theme names to current ones (exact, case-sensitive); others unchanged.
std::string normalize_theme(std::string_view theme);

}  // namespace qv::settings
