#pragma once
// Files a page hands the person: written into the downloads folder under a name of their
// own, never over an existing file.
//
// Thread safety: any thread; blocking file I/O (run it on the blocking pool).

#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::pages {

// $XDG_DOWNLOAD_DIR when it is an absolute path, else ~/Downloads.
std::filesystem::path downloads_folder();

// The file name a page's `name` becomes: its last path part, without control characters;
// "Give the file a name." when nothing usable is left.
Result<std::string> download_file_name(std::string_view name);

// Writes `content` (base64 when `base64`) into `folder` under the name, adding " (2)", " (3)"
// ... before the extension while the name is taken; the path written.
Result<std::filesystem::path> save_download(const std::filesystem::path& folder, std::string_view name,
                                            std::string_view content, bool base64);

}  // namespace qv::pages
