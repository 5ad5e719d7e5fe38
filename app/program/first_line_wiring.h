#pragma once
// The first line of a room turn, said in the room as the companion's message (a channel
// chat's first line is the channel_runs module's).

#include "app/program/app_handle.h"

namespace qv::program {

void wire_first_lines(const AppHandle& app);

}  // namespace qv::program
