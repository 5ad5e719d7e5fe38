/*
 * Copies the process's environment into owned name and value pairs, in its own order.
 */
#include "app/platform/environment.h"

#include <string_view>

extern char** environ;

namespace qv::platform {

std::vector<std::pair<std::string, std::string>> environment_variables() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // "A=b=c" gives "A" and "b=c"; an entry without a name is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

}  // namespace qv::platform
