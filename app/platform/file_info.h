#pragma once
// File facts and reads that must not follow a link at the path: the birth time the file
// system keeps, and a bounded read whose failures say which step failed.
//
// Thread safety: stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::platform {

// Unix milliseconds of the file's creation (statx STATX_BTIME, the link itself when the path
// is one); 0 where the file system keeps none or the file cannot be read.
std::uint64_t file_birth_time_ms(const std::filesystem::path& path);

enum class NoFollowStatus { ok, no_metadata, link, cannot_open, read_error };

struct NoFollowRead {
  NoFollowStatus status = NoFollowStatus::ok;
  std::string bytes;  // at most the limit
};

// Reads at most `limit` bytes of a regular file. A link at the path is refused (checked on
// the path's own metadata and again by the open, so a swap in between cannot be followed),
// as is anything but a regular file.
NoFollowRead read_no_follow(const std::filesystem::path& path, std::size_t limit);

}  // namespace qv::platform
