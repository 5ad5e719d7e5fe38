#pragma once
// Skills that the coding agents keep on this computer (Claude Code's skill and plugin
// folders, Codex's skill folder): listing them and reading one skill folder, with its
// supporting files, into a `Skill` for the library. Read-only on those folders; no link is
// followed.
//
// Thread safety: reads the file system only; any thread.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/skills/bundle.h"

namespace qv::skills {

struct ExternalSkill {
  std::string source;  // "claude", "claude-plugin" or "codex"
  std::string name;
  std::string description;
  std::string path;  // the skill folder
};
OrderedJson external_skill_json(const ExternalSkill& skill);

// A skill folder is found at most five levels below its root; at most about 200 entries.
void scan_external_skills(const std::string& source, const std::filesystem::path& folder, int depth,
                          std::vector<ExternalSkill>& found);
std::vector<ExternalSkill> list_external_skills();

// The supporting files below `folder` into `files`, relative to `skill_folder`.
Result<void> collect_skill_resources(const std::filesystem::path& skill_folder, const std::filesystem::path& folder,
                                     std::map<std::string, std::string>& files, std::size_t& total, int depth);

// The skill of the folder (or of the file's folder) at `path`, for one companion, unsaved.
Result<Skill> read_external_skill(const std::string& path, const std::string& companion_id);

}  // namespace qv::skills
