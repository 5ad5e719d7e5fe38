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

// The same without the flushes: for a file that lives only as long as the process that
// writes it, where a power cut may lose it but a reader must never see half of it.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Removes the temporary files `write_file_atomic` leaves beside `path` when the process
// ends mid-write ("{name}.tmp-" and 12 hex digits); only call it while nothing else writes
// `path`. Links and folders of that name are left alone. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// Creates `dir` (and missing parents) and leaves `dir` itself private to this user (0700)
// when it is ours: the data and local folders and everything the program keeps in them.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Takes group and other access away from `file` when it is a regular file of ours (never
// through a link). A missing file is fine. The file is never opened for reading or writing,
// so the locks this process holds on it stay.
void keep_file_private(const std::filesystem::path& file);

// Whether a read follows a symbolic link at the path; the program's own files refuse one.
enum class Links { follow, refuse };

// Reads the whole file; a missing file is an error whose sentence names the file. Only a
// regular file is read: a FIFO or a device is refused without waiting on it.
Result<std::string> read_file(const std::filesystem::path& path, Links links = Links::follow);

// Reads at most `limit` bytes; larger files fail with a sentence.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit,
                                      Links links = Links::follow);

}  // namespace qv
