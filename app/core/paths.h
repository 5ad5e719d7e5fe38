#pragma once
// The two per-user folders. Each call reads the environment again; nothing is cached and
// nothing is created here: writers create what they need before the first write.

#include <filesystem>
#include <optional>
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

// The folder an environment variable names; none when it is unset or empty.
std::optional<std::filesystem::path> env_folder(const char* name);

}  // namespace qv
