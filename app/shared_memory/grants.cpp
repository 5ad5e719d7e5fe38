#include "app/shared_memory/grants.h"

#include <algorithm>
#include <filesystem>

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

bool names(const ProjectPermission& grant, std::string_view harness_id) {
  return std::find(grant.harness_ids.begin(), grant.harness_ids.end(), harness_id) != grant.harness_ids.end();
}

bool holds(const fs::path& root, const fs::path& folder) {
  auto r = root.begin();
  auto f = folder.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == folder.end() || *r != *f) return false;
  }
  return true;
}

}  // namespace

std::optional<ProjectPermission> project_grant_for_folder(const std::vector<ProjectPermission>& projects,
                                                          std::string_view harness_id, std::string_view folder) {
  const fs::path path = fs::path(std::string(folder)).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  const ProjectPermission* best = nullptr;
  for (const auto& grant : projects) {
    if (!names(grant, harness_id)) continue;
    const fs::path root = fs::path(grant.root).lexically_normal();
    if (!root.is_absolute() || !holds(root, path)) continue;
    if (!best || grant.root.size() >= best->root.size()) best = &grant;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::string> app_memory_project(const Preferences& p) {
  auto own = p.harnesses.find(std::string(kOwnHarness));
  if (!p.enabled || own == p.harnesses.end() || !own->second.enabled) return std::nullopt;
  if (!p.companion_project.empty()) {
    for (const auto& grant : p.projects)
      if (grant.id == p.companion_project) return names(grant, kOwnHarness) ? std::optional(grant.root) : std::nullopt;
    return std::nullopt;
  }
  for (auto it = p.projects.rbegin(); it != p.projects.rend(); ++it)
    if (names(*it, kOwnHarness)) return it->root;
  return std::nullopt;
}

}  // namespace qv::shared_memory
