#pragma once
// Where the coding agents keep their skills on this computer, and the reader of a file
// imported from there (no links followed, 64 KB, UTF-8 only).
//
// Thread safety: reads the environment and the file system only; any thread.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/core/result.h"

namespace qv::coding {

// ("claude", profile/.claude/skills), ("claude-plugin", profile/.claude/plugins), ("codex",
// $CODEX_HOME or profile/.codex, then skills). The profile is USERPROFILE, or HOME where that
// is unset; with neither there are no roots.
std::vector<std::pair<std::string, std::filesystem::path>> coding_agent_homes();

// True when the canonical `path` lies under a root (whole components, roots made canonical;
// a root that cannot be is skipped).
bool path_under_any_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The file's text, or "Could not read skill files.", "Skill imports cannot follow symbolic
// links.", "Could not open the skill file.", "Import text files encoded as UTF-8." or "A
// skill file exceeds 64 KB.".
Result<std::string> read_skill_import_file(const std::filesystem::path& path);

}  // namespace qv::coding
