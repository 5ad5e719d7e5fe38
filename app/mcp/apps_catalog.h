#pragma once
// The built-in apps catalogue document (JSON), fixed when the program is built.

#include <string_view>

namespace qv::mcp {

std::string_view builtin_apps_catalog();

}  // namespace qv::mcp
