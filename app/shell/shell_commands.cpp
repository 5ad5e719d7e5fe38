#include "app/shell/shell_commands.h"

#include <fmt/format.h>

namespace qv::shell {

namespace {
constexpr const char* kVersion = "0.1.1";

constexpr const char* platform_name() {
#if defined(__linux__)
  return "Linux";
#elif defined(__APPLE__)
  return "macOS";
#else
  return "Windows";
#endif
}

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
                     {"build", fmt::format("{} \u00b7 {} {}", "Release", platform_name(), arch_name())}};
}

void register_commands(ipc::CommandRegistry& registry) {
  registry.sync("about_info", {}, []() -> OrderedJson { return about_info(); });
}

}  // namespace qv::shell
