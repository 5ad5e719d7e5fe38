#pragma once
// Which project grant covers a folder for a harness. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

inline constexpr std::string_view kNoWorkspaceConsent = "This workspace has no shared memory consent.";

// The grant naming the harness whose root holds the folder by path components: the longest
// such root, the later of equal lengths.
std::optional<ProjectPermission> project_grant_for_folder(const std::vector<ProjectPermission>& projects,
                                                          std::string_view harness_id, std::string_view folder);

// The root of the project under which the program's own conversations share memory: the
// companion project when it grants the program's harness, else the last grant that does.
std::optional<std::string> app_memory_project(const Preferences& preferences);

}  // namespace qv::shared_memory
