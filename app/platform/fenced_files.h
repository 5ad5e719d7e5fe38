#pragma once
// Files named by someone the program does not trust with its own secrets (a model's tool
// call), opened only when they are none of the program's own. A path is walked one part at a
// time from the root: each folder is opened relative to the one before it and each link is
// read and followed by hand, and every folder on the way and the item itself are judged by
// what was opened (device and inode, the mount it sits on, and for /proc the process it
// belongs to), never by a name. So no link, hard link, bind mount, or swap between a check
// and an open leads into what the fence keeps shut:
// - the sealed folders and everything below them, but the open folders inside them;
// - another name of a file of theirs (a hard link, a file mounted elsewhere), and a folder
//   of theirs mounted elsewhere;
// - this process's entries in /proc (through any of its threads, "self" or "thread-self"),
//   and those of the processes it started, which inherit its environment.
// Reads and writes then go through the opened descriptors, never through the name again, and
// a file opened for reading is judged once more on the descriptor that reads it. A link is
// followed only where the system would follow it (its protection of links that others own in
// sticky folders anyone may write to, when that is on). A walk holds a bounded number of
// descriptors however deep the path goes.
//
// Thread safety: a `Fence` is used by one thread at a time (it fills its index of the sealed
// files on first need); make one per call. The free functions are stateless.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/platform/fd.h"
#include "app/platform/files.h"

namespace qv::platform {

inline constexpr std::string_view kPathNotAllowed = "path is not allowed";

// A refusal (`refused`, with `kPathNotAllowed`) or the system's own message.
struct FenceError : Error {
  FenceError() = default;
  FenceError(std::string message, bool refused_, int code_ = 0)
      : Error(std::move(message)), refused(refused_), code(code_) {}
  bool refused = false;
  int code = 0;  // the system's errno of a failure that is no refusal
};

}  // namespace qv::platform

namespace qv {
template <>
struct NoResult<platform::FenceError> {
  static platform::FenceError error() { return platform::FenceError("The operation produced no result.", false); }
};
}  // namespace qv

namespace qv::platform {

// What the fence keeps shut, by name (links in the names are followed when the fence is made).
struct SealedFolders {
  std::vector<std::filesystem::path> sealed;  // shut, with everything below them
  std::vector<std::filesystem::path> open;    // below a sealed folder, but open with all below them
};

// An item the fence let through. A folder or a regular file opened for reading is `readable`;
// anything else (and a regular file only looked at) is held without being opened, so no
// device or pipe ever sees an open.
struct FencedItem {
  UniqueFd fd;
  FileMeta meta;
  std::string path;  // where it leads, every link resolved
  bool readable = false;
  int open_error = 0;  // why a regular file wanted for reading could not be opened (an errno)
  // What judging the entries of a folder needs.
  std::uint64_t mount_id = 0;
  bool on_proc = false;
  bool proc_root = false;
};

// Where a write goes: the existing folder that holds it, the folders still to be made below
// that folder (in order), and the name in the last of them.
struct FencedPlace {
  FencedItem folder;
  std::vector<std::string> missing;
  std::string name;
  std::optional<FileMeta> existing;  // what stands at the name now, a link not followed
  std::string path;                  // where it leads
};

enum class FenceWant { look, read };

class Fence {
 public:
  explicit Fence(const SealedFolders& folders);
  ~Fence();
  Fence(Fence&&) noexcept;
  Fence& operator=(Fence&&) noexcept;

  // What `path` leads to (made absolute against the current folder, links followed); a
  // regular file is opened for reading when `want` is `read`, a folder always.
  Result<FencedItem, FenceError> open(const std::filesystem::path& path, FenceWant want = FenceWant::read) const;
  // The entry `name` of an opened folder, a link there not followed (it fails as ELOOP does).
  Result<FencedItem, FenceError> open_in(const FencedItem& folder, std::string_view name, FenceWant want) const;
  // Where a write to `path` would go: links on the way are followed, one at the name is not
  // (a write replaces or removes the link itself). Also refused when the folders still to be
  // made would lie, by their names, in a sealed folder that does not exist yet.
  Result<FencedPlace, FenceError> place(const std::filesystem::path& path) const;
  // Whether `place` refuses the path, or `open` what it leads to.
  bool refuses(const std::filesystem::path& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct FolderEntry {
  std::string name;
  bool folder = false;
  bool link = false;
};
// The entries of an opened folder (without "." and ".."), in the system's order, links not
// followed; none when it cannot be listed.
std::optional<std::vector<FolderEntry>> list_fenced_folder(const FencedItem& folder);

// At most `limit` bytes of a readable file from where its descriptor stands; the system's
// message on failure.
Result<std::string> read_fenced_file(const FencedItem& file, std::size_t limit);
// Back to the start of a readable file; false when it cannot go back.
bool rewind_fenced_file(const FencedItem& file);

// Makes the missing folders (never through a link), then the file, which must not exist yet.
Result<void> write_new_fenced_file(const FencedPlace& place, std::string_view bytes);
// Replaces what stands at the place: the bytes go to the new file `temp_name` beside it,
// flushed and given the permissions of what the name leads to, which is then renamed over
// the name. Any failure removes the temporary file and leaves the target as it was.
Result<void> replace_fenced_file(const FencedPlace& place, std::string_view bytes, std::string_view temp_name);
// Removes the name at the place.
Result<void> remove_fenced_file(const FencedPlace& place);

}  // namespace qv::platform
