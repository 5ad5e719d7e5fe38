#pragma once
// The hard blocks in front of every `computer_use` call: text that matches a dangerous shell
// pattern, typed or set into a field, and destructive system shortcuts are refused whatever
// the approval settings say.
//
// Thread safety: the patterns are compiled once; each check matches with its own copies, so
// any thread may call at any time.

#include <optional>
#include <string_view>

#include "app/computer_use/action.h"
#include "app/core/json.h"

namespace qv::computer_use {

// None when the call may go on; otherwise the refusal {"error", "hint"} the model receives.
// Only type and set_value are read for text (the field the action will enter, by the reading
// of `ComputerAction`), key for its combination, and batch step by step.
std::optional<OrderedJson> check_computer_use_safety(std::string_view action, const ComputerAction& input);

}  // namespace qv::computer_use
