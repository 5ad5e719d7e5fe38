#pragma once
// Unpacking a Windows Installer package into a folder (an administrative install), for
// programs the project ships as an installer only.
//
// Thread safety: blocks until the unpacker ends; callable from any thread.

#include <filesystem>

#include "app/core/result.h"

namespace qv::platform {

// The unpacker's exit code, or why it could not start.
Result<int> unpack_installer(const std::filesystem::path& installer, const std::filesystem::path& target);

}  // namespace qv::platform
