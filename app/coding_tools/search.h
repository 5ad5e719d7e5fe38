#pragma once
// The `file_search` tool without a shell: a bounded walk of a folder (or one file) that
// either finds a query's lines or lists the files a glob names, newest first. Links are never
// followed, generated and dependency folders never entered, and the program's own secrets
// never shown.
//
// Thread safety: keeps nothing; blocks its thread for the whole walk (run it on the blocking
// pool).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/platform/fenced_files.h"
#include "app/tools/dispatch.h"

namespace qv::coding_tools {

inline constexpr std::size_t kSearchWalkLimit = 20000;
inline constexpr std::uintmax_t kSearchFileBytes = 1000000;
// The most folders a search keeps open for the entries still to visit in them.
inline constexpr std::size_t kSearchHeldFolders = 64;
inline constexpr std::size_t kSearchLineChars = 300;
inline constexpr std::array<std::string_view, 17> kSearchSkippedDirs = {
    ".git", "node_modules", "target",   "dist",     "build",   ".next", ".turbo",  ".cache",      "__pycache__",
    ".venv", "venv",        ".svelte-kit", ".nuxt", "coverage", ".gradle", "Pods", "DerivedData"};

// The glob as a regular expression anchored at both ends ("**/" any folders, "*" and "?"
// within one name, "{a,b}" alternatives, everything else literal).
std::string glob_to_regex(std::string_view glob);

// One search with `root` already set to an absolute path; everything it opens passes `fence`.
tools::ToolResult search_files(const OrderedJson& arguments, const platform::Fence& fence);

}  // namespace qv::coding_tools
