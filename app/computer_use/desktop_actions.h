#pragma once
// The pointer and keyboard actions of `computer_use`: one single action, or a batch's steps in
// order up to the first that fails, then one look at the screen that reports what changed.
//
// Blocking: runs on the caller's thread and waits for every pause the actions name.

#include <vector>

#include "app/computer_use/action.h"
#include "app/computer_use/desk.h"

namespace qv::computer_use {

// Never fails as a whole: a single failing step gives its error result; a batch reports where
// it stopped and still observes.
ComputerUseResult perform_desktop_action(const Desk& desk, const std::vector<ComputerAction>& steps, ObserveMode mode);

}  // namespace qv::computer_use
