#pragma once
// Files below one root folder, reached component by component without following a link at
// any step: a folder of the tree that is a link, or a link put in place of a file, can never
// lead a read or a write outside the root. Paths are relative, with "/" separators, and hold
// no "." or ".." parts (callers check names before they come here).
//
// Thread safety: stateless; safe from any thread. Two writers of one file each use a
// temporary name of their own, and the last rename wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::platform {

// What stands at a relative path, links not followed.
enum class RootedKind { missing, file, folder, other };

// The kind of the entry at `relative`. A folder on the way that is a link, or not a folder,
// makes the entry `other`; a missing root or folder on the way makes it `missing`.
RootedKind rooted_kind(const std::filesystem::path& root, std::string_view relative);

// The bytes of the regular file at `relative`, or none when it is missing, is not a regular
// file (a link, a folder, a device) or is larger than `max_bytes`.
std::optional<std::string> read_rooted_file(const std::filesystem::path& root, std::string_view relative,
                                            std::uint64_t max_bytes);

struct RootedFile {
  std::string path;          // relative, "/" separators
  std::int64_t mtime_ms = 0; // last write; 0 when before 1970
  std::uint64_t size = 0;
};

// A depth-first walk from the root (depth 0) in the file system's order: folders deeper than
// `max_depth` are not entered, and no folder is entered once `max_files` files are collected.
// Names beginning with "." and links are skipped; a file is kept when `keep(name)` holds.
// A missing root gives an empty list.
std::vector<RootedFile> list_rooted_files(const std::filesystem::path& root, int max_depth, std::size_t max_files,
                                          bool (*keep)(std::string_view name));

// Creates the root and the folders of `relative` that are missing (never through a link),
// writes `bytes` to the temporary file `temp_name` beside the target (created exclusively,
// so the caller makes the name unique) and renames it over the target.
// Errors: "folder: {reason}" when a folder cannot be made or opened, "write: {reason}" when
// the temporary file cannot be written or renamed; a failed rename removes the temporary file.
struct RootedWriteError {
  bool folder = false;
  std::string reason;
};
std::optional<RootedWriteError> write_rooted_file(const std::filesystem::path& root, std::string_view relative,
                                                  std::string_view bytes, std::string_view temp_name);

}  // namespace qv::platform
