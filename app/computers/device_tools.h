#pragma once
// `computer_vm` and `computer_terminal`: the tools a companion whose computer is on gets in
// its turns, built from the person's own `computer_use` tool and worded for the bot
// computer's operating system.

#include <string_view>

#include "app/core/json.h"

namespace qv::computers {

// The definitions for a computer on `runtime` (unreadable or local: the Linux texts).
OrderedJson computer_vm_definition(std::string_view runtime);
OrderedJson computer_terminal_definition(std::string_view runtime);

}  // namespace qv::computers
