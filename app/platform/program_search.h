#pragma once
// Finding an outside program the user installed (a coding agent's command) on the search
// path, trusting only folders that no other user can change: a program planted in the
// current folder or in a folder everyone may write to must never run in the user's name.
//
// Thread safety: reads the environment and the file system only; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::platform {

// The first `{folder}/{name}` over the PATH entries in order that is a regular file with an
// execute bit that this process may execute. Entries that are empty, "." or otherwise
// relative are skipped (they would mean the current folder). The file, every folder from the
// root down to it and every symlink on the way (its target walked the same way) must belong
// to root or this account, and none may be writable by anyone else: by a group only when this
// account is its one member; a sticky folder (as /tmp) is passed on the way, its entries
// being replaceable only by their owners, but never holds the program. Unset PATH finds
// nothing.
std::optional<std::filesystem::path> find_trusted_program(std::string_view name);

}  // namespace qv::platform
