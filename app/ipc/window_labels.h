#pragma once
// The program's windows by label: the IPC hands each one a token.

#include <string>
#include <vector>

namespace qv::ipc {

// The five windows, in the order the program creates them.
inline const std::vector<std::string>& window_labels() {
  static const std::vector<std::string> labels = {"island", "settings", "workspace", "transcript", "secure-login"};
  return labels;
}

}  // namespace qv::ipc
