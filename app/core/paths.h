#pragma once
// The two per-user folders. Each call reads the environment again and nothing is created
// here: writers create what they need before the first write.
//
// Thread safety: safe from any thread; the resolved folders are kept behind a lock.

#include <filesystem>
#include <string_view>

namespace qv {

// `APPDATA`/Quonvelli; unset: `$XDG_DATA_HOME` or `~/.local/share`, joined with Quonvelli;
// with no home either: ./Quonvelli.
std::filesystem::path app_data_dir();

// `LOCALAPPDATA`/Quonvelli; unset: `$XDG_STATE_HOME` or `~/.local/state`, joined with Quonvelli.
std::filesystem::path local_app_dir();

// Joins `name` to `base` the way the folder helpers do: no doubled separator, an empty
// base gives the bare relative name.
std::filesystem::path join_folder(std::string_view base, std::string_view name);

// `path` with the links that are the person's own layout resolved (a /home that links to
// /var/home, a linked ~/.local/share). Under the data or the local folder, that folder is
// resolved, once per run from the first time it exists, and the rest of the path is kept
// as it is; elsewhere its parent folder is resolved. So an open that refuses links still
// refuses one at the entry itself and at the folders the program made inside its own.
std::filesystem::path resolve_own_links(const std::filesystem::path& path);

}  // namespace qv
