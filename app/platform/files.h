#pragma once
// File metadata and reads that never follow a link: what the readers of other programs'
// files need to be sure they read the file they were shown.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/fd.h"

struct statx;

namespace qv::platform {

// What an item is, read without following a link at its own name.
struct FileMeta {
  bool directory = false;
  bool link = false;     // a symbolic link (the stand-in for a reparse point)
  bool regular = false;  // a plain file
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970 (0 before it)
  std::int64_t created_ns = 0;   // birth time where the file system keeps one, else 0
  // Last change of the content or the metadata, which no caller can set back.
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0, inode = 0;
};
// The system clock in the file times' terms, nanoseconds since 1970.
std::int64_t file_clock_now_ns();

enum class MetaFailure { missing, other };

// The item's own metadata; which failure when it cannot be read.
std::optional<FileMeta> read_meta_nofollow(const std::string& path, MetaFailure* why = nullptr);
// The metadata of an open descriptor.
std::optional<FileMeta> read_meta(int fd);
// The metadata a statx call gave.
FileMeta file_meta_of(const struct statx& st);
// The fully resolved path, or none when some part is missing.
std::optional<std::string> canonical_path(const std::string& path);
// The names in a directory (without "." and ".."), in the order the system lists them.
std::optional<std::vector<std::string>> list_directory(const std::string& path);
// Opens for reading without following a link at the last part, without becoming a
// controlling terminal and without waiting on a pipe; an invalid descriptor on failure.
UniqueFd open_read_nofollow(const std::string& path);
// The path the open descriptor refers to now, or none.
std::optional<std::string> open_file_path(int fd);
// Reads at most `size` bytes; -1 on failure, 0 at the end.
long read_some(int fd, char* buffer, std::size_t size);

enum class NoFollowStatus { ok, no_metadata, link, cannot_open, read_error };

struct NoFollowRead {
  NoFollowStatus status = NoFollowStatus::ok;
  std::string bytes;  // at most the limit
};

// Reads at most `limit` bytes of a regular file. A link at the path is refused (checked on
// the path's own metadata and again by the open, so a swap in between cannot be followed),
// as is anything but a regular file.
NoFollowRead read_no_follow(const std::string& path, std::size_t limit);

// Flushes a stream's buffer and the file's data to the disk; false when either fails.
bool flush_to_disk(std::FILE* file);

}  // namespace qv::platform
