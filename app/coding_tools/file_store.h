#pragma once
// What makes the coding tools' writes safe and reviewable: the digests of the texts each
// conversation last read or wrote (a file may only be overwritten when its text is still
// the one read), the replacement of an existing file through a temporary file beside it,
// and the diff shown to the person and the model.
//
// Thread safety: `FileReadMemory` has its own lock, held for one lookup or insertion (the
// digest is computed inside it). The temporary names come from one atomic counter.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/platform/fenced_files.h"
#include "app/platform/sha256.h"

namespace qv::coding_tools {

inline constexpr std::size_t kReadMemoryLimit = 4096;
// The most a text file is read to compare, patch or replace it.
inline constexpr std::size_t kTextReadBytes = std::size_t{64} << 20;
inline constexpr std::string_view kNotRead = "Read the file with file_read before changing it. Nothing was written.";
inline constexpr std::string_view kChangedSinceRead =
    "The file changed since this conversation last read it. Read it again before changing it. Nothing was written.";

using platform::sha256_hex;

class FileReadMemory {
 public:
  // Keys the path by its canonical form (as given when that fails); the memory is emptied
  // whole when it holds `kReadMemoryLimit` entries.
  void remember(std::string_view conversation, const std::filesystem::path& path, std::string_view text)
      EXCLUDES(mu_);
  // None when the text is the one last read or written under the key, else why not.
  std::optional<std::string> check(std::string_view conversation, const std::filesystem::path& path,
                                   std::string_view text) const EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);

 private:
  using Key = std::pair<std::string, std::string>;
  mutable Mutex mu_;
  std::map<Key, std::string> digests_ GUARDED_BY(mu_);
};

// The next value of the counter that temporary file names and delegations share (from 1).
std::uint64_t next_temporary_number();

// The name of the next temporary file for `target`: ".{name}.quonvelli-{n}.tmp" beside it.
std::filesystem::path next_temporary_path(const std::filesystem::path& target);

// Every function below reaches its file through `fence` (refused: "path is not allowed") and
// then works on what the fence opened, so no link swapped in afterwards redirects it.

// Replaces an existing file: the text goes to a new temporary file beside it, flushed, given
// the target's permissions, then renamed over it. Any failure removes the temporary file and
// leaves the target as it was; a missing target is a failure.
Result<void> replace_file_atomically(const platform::Fence& fence, const std::filesystem::path& target,
                                     std::string_view text);

// Creates the parent folders, then a new file that must not exist yet.
Result<void> write_new_file(const platform::Fence& fence, const std::filesystem::path& target, std::string_view text);

// Removes a file.
Result<void> remove_file(const platform::Fence& fence, const std::filesystem::path& target);

// The whole file as text; the system's message on failure, a sentence when it is not UTF-8.
Result<std::string> read_text_file(const platform::Fence& fence, const std::filesystem::path& path);

// The text of a file the fence opened, failing as `read_text_file` does.
Result<std::string> read_opened_text(const platform::FencedItem& file, const std::filesystem::path& path);

// The bytes of a file the fence opened (at most `limit`: more fails), failing as core's
// `read_file` does. The bound holds while it reads, whatever size the file gave.
Result<std::string> read_opened_file(const platform::FencedItem& file, const std::filesystem::path& path,
                                     std::size_t limit = kTextReadBytes);
// The same, with a file longer than `limit` given as its first `limit` + 1 bytes.
Result<std::string> read_opened_bytes(const platform::FencedItem& file, const std::filesystem::path& path,
                                      std::size_t limit);

// The line diff, at most 20,000 characters; for more than 1500 lines on a side, the counts.
std::string diff_preview(std::string_view old_text, std::string_view new_text);

}  // namespace qv::coding_tools
