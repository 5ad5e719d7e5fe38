#pragma once
// The first lines of turns outside the person's own chat: a room turn says its line in the
// room, as the companion's message; a channel chat's turn sends its line into the chat, and
// its reply turn enters the thread in the registry of running threads for that.

#include "app/program/app_handle.h"

namespace qv::program {

void wire_first_lines(const AppHandle& app);

}  // namespace qv::program
