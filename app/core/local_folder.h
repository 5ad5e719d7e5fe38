#pragma once
// The per-user local folder on its own (only the C library and the standard library), so
// that the hook program names the relay socket's folder exactly as the desktop program does.
// Each call reads the environment again; nothing is cached and nothing is created here.

#include <filesystem>
#include <string_view>

namespace qv {

// `LOCALAPPDATA`/Quonvelli, else `$XDG_STATE_HOME`/Quonvelli, else `~/.local/state`/Quonvelli.
// Only absolute values count; without an absolute HOME the account's home from the user
// database is taken, else /tmp/quonvelli-{uid}.
std::filesystem::path local_app_dir();

// Joins `name` to `base` the way the folder helpers do: no doubled separator, an empty
// base gives the bare relative name.
std::filesystem::path join_folder(std::string_view base, std::string_view name);

}  // namespace qv
