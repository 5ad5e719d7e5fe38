#pragma once
// Process-wide records that turns share about threads: the texts waiting for a running
// turn, and which runs started which and whether any of them read outside content (the
// web, a connected app, another companion, a trigger).
//
// Thread safety: each registry has its own lock, taken inside each function and never
// together with another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::chat {

// One text that arrived for the running turn of a steering key (a thread key or a
// companion id).
struct WaitingText {
  std::string entry_id;  // the queued-turn entry id, "" when none
  std::string text;
  std::uint64_t added_at_ms = 0;
};

void put_waiting_thread_text(std::string_view key, WaitingText item);
// Removes the key's list and returns it, oldest first; none when the key has no entry.
std::optional<std::vector<WaitingText>> take_waiting_thread_text(std::string_view key);
// True when a non-empty text waits for the key.
bool thread_has_waiting_text(std::string_view key);

// Links a run or thread key to the run that started it; links older than 6 hours are
// dropped and at most 512 are kept.
void record_run_parent(std::string_view key, std::string_view parent, std::uint64_t now_ms);
// Marks that the run with this key read outside content.
void mark_outside_content(std::string_view key, std::uint64_t now_ms);

// The key, its parent, the parent's parent ...: at most 9 keys, stopping at a cycle.
std::vector<std::string> thread_lineage(std::string_view key);
// True when the key or one of its ancestors (within the lineage) read outside content.
bool outside_content_seen(std::string_view key);

}  // namespace qv::chat
