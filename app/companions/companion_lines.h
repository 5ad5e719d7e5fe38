#pragma once
// The list of the other companions that a companion's message tool shows in its description.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"

namespace qv::companions {

// One line per companion other than `leave_out`, in list order: "- {name}: {line}" with the
// first non-blank line of its instructions, trimmed and cut to 80 characters, or "- {name}".
std::vector<std::string> bullet_lines(std::span<const Companion> companions, std::string_view leave_out);

}  // namespace qv::companions
