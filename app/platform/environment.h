#pragma once
// This process's own environment, for children that must get an explicit one.
//
// Thread safety: reads the environment only; callers must not change it meanwhile.

#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

// Every "NAME=value" entry with a non-empty name, in the order the process holds them.
std::vector<std::pair<std::string, std::string>> environment_variables();

}  // namespace qv::platform
