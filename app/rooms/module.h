#pragma once
// The rooms and group discussions in the running program: their runs' gate and stops, the
// commands that send into them (`room_send`, `companion_group_send`) with the autonomy limit,
// the person's acting and the parked room reactions, and the reflection after a run.

namespace qv::extension {
class Modules;
}

namespace qv::rooms {

// Manages the runs' state, whose group discussions the person's stop of every turn reaches
// too, and registers the two send commands. Requires the chat's stop.
void install(extension::Modules& modules);

}  // namespace qv::rooms
