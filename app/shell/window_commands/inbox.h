#pragma once
// The inbox: the program's own copies of files dropped or pasted into a window, one folder
// in the local folder with no index beside it. Copies are kept for a week: every successful
// ingest deletes what has not been modified for more than 604,800 seconds.
//
// A name is reserved by creating its file exclusively (O_EXCL), so two ingests of the same
// name at once get two files. Only regular files are read: a FIFO or a device is refused
// without ever blocking on it.
//
// Thread safety: every function may be called from any thread; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/platform/fd.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::shell::window_commands {

inline constexpr std::uint64_t kInboxRetentionSeconds = 604'800;
inline constexpr std::size_t kMaxPasteBytes = 52'428'800;
inline constexpr std::size_t kMaxPasteNameChars = 200;
inline constexpr int kLastNumberedName = 999;
inline constexpr std::size_t kInboxListLimit = 200;
inline constexpr std::size_t kInboxPreviewBytes = 262'144;

// Local folder / "inbox"; creates nothing.
std::filesystem::path inbox_dir();

// The file name a paste is stored under.
std::string clean_paste_name(std::string_view name);

// An open, newly created, empty file in `dir` named `wanted` or "{stem} ({n}){ext}" for
// n = 2..999, whichever is free first; stem and extension come from `numbered_from`.
struct ReservedFile {
  std::filesystem::path path;
  platform::UniqueFd fd;
};
Result<ReservedFile> reserve_inbox_file(const std::filesystem::path& dir, std::string_view wanted,
                                        std::string_view numbered_from);

// Deletes the files of `dir` last modified more than 604,800 seconds before `clock`'s now.
void prune_inbox(const std::filesystem::path& dir, const Clock& clock = {});

// The file `path` names, resolved, when it is a regular file inside the resolved inbox;
// otherwise "That file is no longer in the inbox.".
Result<std::filesystem::path> resolve_inbox_path(std::string_view path);

// Copies `source` over `destination` unless the destination is the very same file.
Result<void> copy_inbox_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// "{message} (os error {code})".
std::string os_error_text(int error_number);

// The commands' bodies, with the clock for pruning.
Result<OrderedJson> ingest_file(std::string_view window, std::string_view path, const Clock& clock = {});
Result<OrderedJson> ingest_paste(std::string_view window, std::string_view name, std::string_view data_base64,
                                 const Clock& clock = {});
OrderedJson list_inbox_files(std::string_view window);
Result<OrderedJson> read_inbox_text(std::string_view window, std::string_view path);
Task<Result<Json>> save_inbox_file(const ipc::Caller& caller, std::string path);

// Standard Base64 (RFC 4648 section 4), padding required and canonical, once Unicode white
// space is trimmed from both ends; none when invalid.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace qv::shell::window_commands
