#pragma once
// The two per-user folders, the local one declared in local_folder.h. Each call reads the
// environment again; nothing is cached and nothing is created here: writers create what they
// need before the first write.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/local_folder.h"

namespace qv {

// `APPDATA`/Quonvelli; unset: `$XDG_DATA_HOME` or `~/.local/share`, joined with Quonvelli;
// with no home either: ./Quonvelli.
std::filesystem::path app_data_dir();

// The folder an environment variable names; none when it is unset or empty.
std::optional<std::filesystem::path> env_folder(const char* name);

}  // namespace qv
