#pragma once
// Ending a child together with everything it started. A child of `spawn_process` leads its own
// process group; a descendant may have left that group (setsid, a shell's job control), so the
// tree is also found by walking the parents recorded in /proc.
//
// Thread safety: may be called from any thread.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace qv::platform {

// The pids of the processes whose parent chain leads to `root`, or that sit in the process
// group `root`, with their own descendants; `root` itself is not included. Once the leader
// `root` has been reaped its number may belong to a stranger, so only its group (which keeps
// the number in use while it has members) and their descendants count. Read from `proc_root`
// (laid out like /proc).
std::vector<pid_t> process_tree_members(pid_t root, bool leader_reaped = false,
                                        const std::filesystem::path& proc_root = "/proc");

// SIGKILL to the process group `root`, to `root` while it is not reaped, and to every member
// of its tree; the walk is repeated while it finds processes forked during the previous round.
void kill_process_tree(pid_t root, bool leader_reaped = false);

}  // namespace qv::platform
