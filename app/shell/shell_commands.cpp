/*
 * Answers `about_info` with the version and a build text made of the release word, the system's
 * name and the processor architecture, which is fixed when the program is compiled.
 */
#include "app/shell/shell_commands.h"

#include <fmt/format.h>

#include "app/platform/os_name.h"

namespace qv::shell {

namespace {
constexpr const char* kVersion = "0.1.1";

constexpr const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}
}  // namespace

OrderedJson about_info() {
  return OrderedJson{{"version", kVersion},
                     {"build", fmt::format("{} \u00b7 {} {}", "Release", platform::os_display_name(), arch_name())}};
}

void register_commands(ipc::CommandRegistry& registry) {
  registry.sync("about_info", {}, []() -> OrderedJson { return about_info(); });
}

}  // namespace qv::shell
