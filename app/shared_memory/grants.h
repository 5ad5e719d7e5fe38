#pragma once
// Which project grant covers a folder for a harness. Reads the file system only; safe from
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

inline constexpr std::string_view kNoWorkspaceConsent = "This workspace has no shared memory consent.";

// The canonical form of `folder` when it is an absolute path without ".." that lies under
// some project's root (folder names compared without ASCII case first), passes the link
// check, and whose canonical form lies under some root exactly; none otherwise.
std::optional<std::string> authorized_project_path(std::string_view folder, const std::vector<ProjectPermission>& projects);

// The most specific grant whose root holds the canonical folder by path components (the
// longest root, the later of equal lengths), when it names the harness; none otherwise, even
// when a wider grant names it.
std::optional<ProjectPermission> project_grant_for_folder(const std::vector<ProjectPermission>& projects,
                                                          std::string_view harness_id, std::string_view folder);

// The root of the project under which the program's own conversations share memory: the
// companion project when it grants the program's harness, else the last grant that does.
std::optional<std::string> app_memory_project(const Preferences& preferences);

}  // namespace qv::shared_memory
