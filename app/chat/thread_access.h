#pragma once
// Records that turns share about threads: the texts waiting for a running turn, which runs
// started which and whether any of them read outside content (the web, a connected app,
// another companion, a trigger), and each thread's taint as its last turn saw it. One
// `ThreadRecords` belongs to the chat engine's `Chat`.
//
// Thread safety: every member may be called from any thread. Each of the four records has
// its own mutex, taken inside one call and never together with another.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/mutex.h"

namespace qv {
class StopSignal;
}

namespace qv::chat {

// One text that arrived for the running turn of a steering key (a thread key or a
// companion id).
struct WaitingText {
  std::string entry_id;  // the queued-turn entry id, "" when none
  std::string text;
  std::uint64_t added_at_ms = 0;
};

class ThreadRecords {
 public:
  void put_waiting_text(std::string_view key, WaitingText item);
  // Removes the key's list and returns it, oldest first; none when the key has no entry.
  std::optional<std::vector<WaitingText>> take_waiting_text(std::string_view key);
  // A copy of the key's items, oldest first; nothing is taken.
  std::vector<WaitingText> peek_waiting_text(std::string_view key) const;
  // True when a non-empty text waits for the key.
  bool has_waiting_text(std::string_view key) const;
  // Drops the key's items with this queued-turn id; the key goes when none is left.
  void drop_waiting_item(std::string_view key, std::string_view entry_id);
  // Raised while a non-empty text waits for the key (a running turn races its provider call
  // against it); lowered when the key's texts are taken or dropped.
  std::shared_ptr<StopSignal> arrival(std::string_view key);

  // Links a run or thread key to the run that started it, unless the key already is in the
  // parent's lineage (no cycle is made) or either is empty; links 6 hours old or older are
  // dropped and at most 512 are kept, a new key in a full map pushing out the oldest.
  void record_run_parent(std::string_view key, std::string_view parent, std::uint64_t now_ms);
  // Marks that the run with this key read outside content: the key and up to 7 of its
  // ancestors. Marks 6 hours old or older are dropped and at most 512 kept, as the links.
  void mark_outside_content(std::string_view key, std::uint64_t now_ms);

  // The key, its parent, the parent's parent ...: at most 9 keys, stopping at a cycle.
  std::vector<std::string> lineage(std::string_view key) const;
  // True when the key or one of its ancestors (within the lineage) read outside content.
  bool outside_content_seen(std::string_view key) const;

  // Per-thread record of whether a run saw outside content: at most 512 threads, entries
  // 6 hours old or older dropped at the next write. `outside_seen` is computed by the caller
  // before the call.
  void remember_taint(std::string_view thread_key, bool outside_seen, std::uint64_t now_ms);
  std::optional<bool> taint(std::string_view thread_key) const;
  std::size_t taint_size() const;

 private:
  struct ParentLink {
    std::string parent;
    std::uint64_t at_ms = 0;
  };

  mutable qv::Mutex waiting_mu_;
  std::map<std::string, std::vector<WaitingText>, std::less<>> waiting_ GUARDED_BY(waiting_mu_);
  std::map<std::string, std::shared_ptr<StopSignal>, std::less<>> arrivals_ GUARDED_BY(waiting_mu_);
  mutable qv::Mutex parents_mu_;
  std::map<std::string, ParentLink, std::less<>> parents_ GUARDED_BY(parents_mu_);
  mutable qv::Mutex outside_mu_;
  std::map<std::string, std::uint64_t, std::less<>> outside_ GUARDED_BY(outside_mu_);
  struct Taint {
    bool flag = false;
    std::uint64_t at_ms = 0;
  };
  mutable qv::Mutex taint_mu_;
  std::map<std::string, Taint, std::less<>> taint_ GUARDED_BY(taint_mu_);
};

}  // namespace qv::chat
