#pragma once
// Where the program's own folders end and the person's layout begins: links above the data
// and local folders are the person's and are followed; a link inside them, where the
// program keeps its own files and folders, was planted there and is refused.
//
// Thread safety: safe from any thread; the resolved folders are kept behind a lock.

#include <filesystem>

#include "app/core/result.h"

namespace qv {

// `path` with the links that are the person's own layout resolved (a /home that links to
// /var/home, a linked ~/.local/share). Under the data or the local folder, that folder is
// resolved, once per run from the first time it exists, and the rest of the path is kept
// as it is; elsewhere its parent folder is resolved. So an open that refuses links still
// refuses one at the entry itself and at the folders the program made inside its own.
std::filesystem::path resolve_own_links(const std::filesystem::path& path);

// `create_private_dirs` for a folder the program keeps inside its own folders: fails when a
// link or something else than a folder stands at `dir`, which is then never followed.
Result<void> create_own_dir(const std::filesystem::path& dir);

// Whether `dir` is a folder itself, not a link to one.
bool is_own_folder(const std::filesystem::path& dir);

}  // namespace qv
