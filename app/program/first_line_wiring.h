#pragma once
// The first lines of turns outside the person's own chat: a room turn says its line in the
// room, as the companion's message.

#include "app/program/app_handle.h"

namespace qv::program {

void wire_first_lines(const AppHandle& app);

}  // namespace qv::program
