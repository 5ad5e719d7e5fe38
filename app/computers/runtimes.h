#pragma once
// The runtimes that carry a companion's own computer, as the settings store them and the
// front end sends them: "docker" and "podman" (a local container through that engine's
// command-line program), "instabox", "daytona-linux", "daytona-windows" and "daytona-macos"
// (cloud computers). Names are compared exactly.

#include <optional>
#include <string_view>

#include "app/core/result.h"

namespace qv::computers {

enum class DaytonaOs { linux, windows, macos };

inline constexpr std::string_view kRuntimeChoice = "Choose InstaBox, Daytona, Docker or Podman.";

// Success for one of the six names, else `kRuntimeChoice`.
Result<void> check_runtime(std::string_view runtime);
std::optional<DaytonaOs> daytona_os_of(std::string_view runtime);
bool is_cloud_runtime(std::string_view runtime);
// "InstaBox" or "Daytona" for a cloud runtime; none otherwise.
std::optional<std::string_view> bot_runtime_label(std::string_view runtime);

}  // namespace qv::computers
