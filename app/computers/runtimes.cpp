/*
 * Sorts runtime names by exact comparison into valid or not, cloud or local, and the Daytona
 * system they mean.
 */
#include "app/computers/runtimes.h"

#include <array>

namespace qv::computers {

// A new Daytona name belongs both here and in daytona_os_of, which the cloud test and the label
// build on.
Result<void> check_runtime(std::string_view runtime) {
  static constexpr std::array<std::string_view, 6> kNames = {"docker",        "podman",          "instabox",
                                                             "daytona-linux", "daytona-windows", "daytona-macos"};
  for (auto name : kNames)
    if (runtime == name) return ok();
  return fail(std::string(kRuntimeChoice));
}

std::optional<DaytonaOs> daytona_os_of(std::string_view runtime) {
  if (runtime == "daytona-linux") return DaytonaOs::linux;
  if (runtime == "daytona-windows") return DaytonaOs::windows;
  if (runtime == "daytona-macos") return DaytonaOs::macos;
  return std::nullopt;
}

// An unknown name counts as not cloud, just like "docker", so validity needs check_runtime.
bool is_cloud_runtime(std::string_view runtime) { return runtime == "instabox" || daytona_os_of(runtime).has_value(); }

std::optional<std::string_view> bot_runtime_label(std::string_view runtime) {
  if (runtime == "instabox") return "InstaBox";
  if (daytona_os_of(runtime)) return "Daytona";
  return std::nullopt;
}

}  // namespace qv::computers
