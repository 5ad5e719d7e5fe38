#pragma once
// The short step a chat keeps of a successful `check_back` call: what was set (its next look
// or event and the first line of `about`) or what was stopped. Used when the call ends and
// when stored steps are read back.
//
// Thread safety: pure.

#include <optional>
#include <string>
#include <string_view>

namespace qv::checkbacks {

// The compact summary of a `check_back` result text; none for a list, a refusal or text
// that is not a set or cancel answer.
std::optional<std::string> check_back_step_summary(std::string_view result);

}  // namespace qv::checkbacks
