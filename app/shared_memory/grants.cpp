#include "app/shared_memory/grants.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/core/text.h"
#include "app/shared_memory/transcripts.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

bool names(const ProjectPermission& grant, std::string_view harness_id) {
  return std::find(grant.harness_ids.begin(), grant.harness_ids.end(), harness_id) != grant.harness_ids.end();
}

std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

template <class Equal>
bool prefix_of(const std::vector<std::string>& root, const std::vector<std::string>& path, Equal equal) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (!equal(root[i], path[i])) return false;
  return true;
}

bool same(std::string_view a, std::string_view b) { return a == b; }

// A root holds a path when it is absolute and its components begin the path's.
template <class Equal>
bool holds(const ProjectPermission& grant, const std::vector<std::string>& path, Equal equal) {
  const fs::path root{grant.root};
  return root.is_absolute() && prefix_of(parts_of(root), path, equal);
}

}  // namespace

std::optional<std::string> authorized_project_path(std::string_view folder, const std::vector<ProjectPermission>& projects) {
  const fs::path path{std::string(folder)};
  if (!path.is_absolute()) return std::nullopt;
  const auto parts = parts_of(path);
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".."; })) return std::nullopt;
  const bool near = std::any_of(projects.begin(), projects.end(),
                                [&](const ProjectPermission& project) { return holds(project, parts, ascii_iequals); });
  if (!near || !check_plain_transcript_path(path.string())) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const auto real = parts_of(canonical);
  const bool inside = std::any_of(projects.begin(), projects.end(),
                                  [&](const ProjectPermission& project) { return holds(project, real, same); });
  if (!inside) return std::nullopt;
  return canonical.string();
}

std::optional<ProjectPermission> project_grant_for_folder(const std::vector<ProjectPermission>& projects,
                                                          std::string_view harness_id, std::string_view folder) {
  const auto canonical = authorized_project_path(folder, projects);
  if (!canonical) return std::nullopt;
  const auto real = parts_of(fs::path(*canonical));
  const ProjectPermission* best = nullptr;
  for (const auto& grant : projects) {
    if (!holds(grant, real, same)) continue;
    if (!best || grant.root.size() >= best->root.size()) best = &grant;
  }
  // A deeper grant that leaves the harness out takes the folder out of the wider one's.
  if (!best || !names(*best, harness_id)) return std::nullopt;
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
