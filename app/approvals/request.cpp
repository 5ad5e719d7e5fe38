#include "app/approvals/request.h"

#include <array>

#include "app/core/utf8.h"

namespace qv::approvals {

bool approval_secret_flag_match(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kFlags = {"--password", "--token",  "--api-key",
                                                             "--apikey",   "--secret", "--authorization"};
  const std::string folded = to_lower(text);
  for (std::string_view flag : kFlags)
    if (folded.find(flag) != std::string::npos) return true;
  return false;
}

}  // namespace qv::approvals
