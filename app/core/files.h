#pragma once
// File helpers shared by every store of plain files.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it
// over `path`, so readers see the old file or the new one, never half of one. Creates
// the parent folder. `mode` applies to the new file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Whether a read follows a symbolic link at the path; the program's own files refuse one.
enum class Links { follow, refuse };

// Reads the whole file; a missing file is an error whose sentence names the file. Only a
// regular file is read: a FIFO or a device is refused without waiting on it.
Result<std::string> read_file(const std::filesystem::path& path, Links links = Links::follow);

// Reads at most `limit` bytes; larger files fail with a sentence.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit,
                                      Links links = Links::follow);

}  // namespace qv
