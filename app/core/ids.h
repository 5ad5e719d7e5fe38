#pragma once
// Ids made in this process. Each kind of id keeps the shape its stores, events and peers
// already hold; what they share is the one sequence that makes them unique.
//
// Thread safety: both functions may be called from any thread at once.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The next number of the process's id sequence: seeded with `now_unix_ms()` on first use,
// so a restarted program does not hand out the numbers of the one before, then +1 per call.
std::uint64_t next_id_number();

// "<prefix>-<unix ms>-<pid>-<next_id_number()>", unique across the processes of one machine.
std::string new_id(std::string_view prefix);

}  // namespace qv
