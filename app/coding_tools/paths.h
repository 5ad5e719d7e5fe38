#pragma once
// Where a coding tool's path points and whether a tool may touch it. Each conversation has a
// working folder (remembered once a terminal call names one, else the scratch folder in the
// local folder); a relative path resolves against it. Writes refuse secrets files and system
// folders by their text and again by where their links lead; reads and writes both refuse
// the program's own secrets by what they open (`program_fence`). A few command texts are
// refused outright as destructive.
//
// Thread safety: `WorkingFolders` has its own lock, held for one lookup or insertion. The
// free functions are pure apart from reading the file system.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include "app/core/mutex.h"
#include "app/platform/fenced_files.h"
#include "app/tools/tool_paths.h"

namespace qv::coding_tools {

inline constexpr std::size_t kWorkingFolderLimit = 512;

// Per-conversation working folders, emptied whole when a new conversation would make 513.
class WorkingFolders {
 public:
  explicit WorkingFolders(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}
  // The remembered folder, else the scratch folder.
  std::filesystem::path get(std::string_view conversation) const EXCLUDES(mu_);
  void set(std::string_view conversation, std::filesystem::path folder) EXCLUDES(mu_);
  // The scratch folder, created with its parents on every call (a failure is ignored).
  std::filesystem::path scratch() const;

 private:
  std::filesystem::path scratch_;
  mutable Mutex mu_;
  std::map<std::string, std::filesystem::path, std::less<>> folders_ GUARDED_BY(mu_);
};

// The tools' paths as the coding tools resolve them, in the conversations' working folders.
class WorkingFolderPaths final : public tools::ToolPaths {
 public:
  explicit WorkingFolderPaths(const WorkingFolders& folders) : folders_(&folders) {}
  std::filesystem::path resolve(std::string_view conversation, std::string_view path) const override;

 private:
  const WorkingFolders* folders_;
};

// Whether the text is absolute in the Windows sense: a drive and a root, a UNC or a "\\?\" path.
bool is_windows_absolute(std::string_view text);

// The trimmed text joined onto the working folder; absolute paths stand as written, and an
// empty text gives the working folder itself.
std::filesystem::path resolve_tool_path(const std::filesystem::path& working_folder, std::string_view text);

// The path as text (invalid bytes replaced), without a leading "\\?\".
std::string display_path(const std::filesystem::path& path);

// Whether a write may not go there, by the text alone, lower-cased: ".env" anywhere, or below
// "/etc/", "c:\windows", "c:\program".
bool is_disallowed_path(std::string_view text);

// The same test on where the path leads: its canonical form, or for a path not there yet the
// canonical form of its nearest existing ancestor with the rest appended. False when nothing
// of it can be made canonical.
bool is_disallowed_resolved_path(const std::filesystem::path& path);

// Both tests, on the text as given, the resolved path's text and where it leads.
bool path_refused(std::string_view given, const std::filesystem::path& resolved);

// The one check of every path a file tool opens, reads, writes or removes: shut are the
// program's data folder, its local folder (but the scratch folder in it) and the desktop
// keyring's folders, with every other name of what they hold, and the program's own entries
// in /proc with those of the processes it started. Made for one call.
platform::Fence program_fence(const WorkingFolders& folders);

// The pattern text of the first destructive-command rule the text triggers.
std::optional<std::string> find_dangerous_pattern(std::string_view text);

}  // namespace qv::coding_tools
