#pragma once
// The native speech runtime (NeMo-Speech.cpp) that diarization and native recognition run
// in: which build, the size-limited and digest-checked download every native asset uses,
// the safe unpacking of the runtime archive, and loading its libraries by absolute path.
//
// Thread safety: everything blocks; run it on the blocking pool. `runtime_prepare_lock`
// serialises preparations, which share the staging folder.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/http/http.h"
#include "app/platform/shared_library.h"

namespace qv::speech {

inline constexpr std::string_view kNativeRuntimeVersion = "0.2.0";
inline constexpr std::uint64_t kNativeRuntimeArchiveLimit = 31'457'280;
// Where the system's Vulkan loader lives; never searched for through LD_LIBRARY_PATH.
inline constexpr std::string_view kVulkanLoader = "/usr/lib/x86_64-linux-gnu/libvulkan.so.1";

struct NativeRuntimeBuild {
  std::string name;                       // "cpu" or "vulkan"
  std::string archive;                    // the archive's file name
  std::string url;                        // its release download
  std::string sha256;                     // pinned digest; empty while no archive is published
  std::vector<std::string> dependencies;  // libraries loaded before the main one, in order
  std::string main_library;               // inside the unpacked runtime
};

// Whether the Vulkan loader is installed; worked out once per process.
bool vulkan_available();
NativeRuntimeBuild native_runtime_build(bool vulkan);
// local folder / "diarization"
std::filesystem::path diarization_dir();
std::mutex& runtime_prepare_lock();

// Makes `destination` hold a file of digest `sha256` (64 lower-case hex digits), downloading
// it only when the file there is missing or different; a body past `limit` bytes or of
// another digest leaves no staging file and the destination untouched.
Result<void> download_verified(const std::string& url, const std::filesystem::path& destination, std::string_view sha256,
                               std::uint64_t limit, const http::HttpClientOptions& options = {});

// The archive entry name as a path inside the archive, or none when it holds a NUL, starts
// at a root or a drive, or climbs above the top. "." parts are dropped, ".." climbs one level.
std::optional<std::filesystem::path> safe_archive_path(std::string_view name);

// Downloads, verifies and unpacks the build under `folder`/runtime, unless the runtime there
// holds the main library and came from this build's pinned archive; gives the main library.
Result<std::filesystem::path> ensure_native_runtime(const std::filesystem::path& folder, const NativeRuntimeBuild& build,
                                                    const http::HttpClientOptions& options = {});

// The runtime's libraries, loaded in order from the main library's folder and kept for the
// rest of the process.
struct LoadedRuntime {
  std::vector<platform::SharedLibrary> libraries;  // dependencies, then the main library
  const platform::SharedLibrary& main() const { return libraries.back(); }
};
// On any failure everything loaded so far is unloaded again.
Result<LoadedRuntime> load_runtime_libraries(const std::filesystem::path& main_library, const NativeRuntimeBuild& build,
                                             std::string_view no_folder_text);
Result<void*> resolve_entry_point(const platform::SharedLibrary& library, const char* name);

}  // namespace qv::speech
