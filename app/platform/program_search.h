#pragma once
// Finding an outside program on the search path (a coding agent's command, the desktop's
// opener, the session's lock check), trusting only folders that no other user can change: a
// program planted in the current folder, or in a folder another account may write to, must
// never run in the user's name. Every program this program starts by its bare name is found
// here, and one it looks for in a fixed folder passes the same test.
//
// Thread safety: reads the environment and the file system only; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// The first `{folder}/{name}` over the PATH entries in order that is a regular file with an
// execute bit that this process may execute. Entries that are empty, "." or otherwise
// relative are skipped (they would mean the current folder). The file, every folder from the
// root down to it and every symlink on the way (its target walked the same way) must belong
// to root or this account, and none may be writable by anyone else: by a group only when this
// account is its one member, and not through an access ACL that lets a named user or group
// write; a sticky folder (as /tmp) is passed on the way, its entries being replaceable only
// by their owners, but never holds the program. Unset PATH finds nothing.
std::optional<std::filesystem::path> find_trusted_program(std::string_view name);
// The same search over the folders of `search_path` (a PATH value, as a child's own).
std::optional<std::filesystem::path> find_trusted_program(std::string_view name, std::string_view search_path);
// Whether the absolute path `file` names a program the search would run: an executable
// regular file whose walk from the root passes the same test.
bool is_trusted_program(const std::filesystem::path& file);
// Whether the absolute path `folder` names a folder the search would take a program from:
// the walk to it passes the test, and the folder itself is trusted without the sticky
// exception.
bool is_trusted_folder(const std::filesystem::path& folder);
// The entries of `search_path` (a PATH value) that name such folders, in their order and as
// written, joined by ':'. Every child is given this in place of the PATH it would inherit, so
// a script it runs (xdg-open, npx, a coding agent from npm) takes its own programs from the
// same folders as the search.
std::string trusted_search_path(std::string_view search_path);

}  // namespace qv::platform
