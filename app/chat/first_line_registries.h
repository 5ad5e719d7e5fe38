#pragma once
// The registries of first lines that one program keeps: the runs that are going now (a
// late line is stored only for one of them), the line each channel thread's current turn
// has said, and the waits of the channel turns' held lines.
//
// The chat path's turn services own one `FirstLineRegistries` (`TurnServices::first_lines`),
// shared by every turn of that program and by the tasks those turns leave running, so two
// programs (or two tests) in one process never see each other's entries.
//
// Thread safety: `StartedRuns`, `FirstLinesSent` and `ChannelFirstLineWaits` each keep their
// table under their own lock, taken only inside one call and never across an await.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/core/mutex.h"

namespace qv {
class StopSignal;
}

namespace qv::chat {

class StartedRuns {
 public:
  void add(std::string_view run_id);
  void remove(std::string_view run_id);
  bool contains(std::string_view run_id) const;

 private:
  mutable qv::Mutex mu_;
  std::set<std::string, std::less<>> runs_ GUARDED_BY(mu_);
};

// The first line already said in a channel thread's current turn, by thread key: a later
// hand-off of the same turn says nothing new. A channel turn clears its thread's entry when
// it starts.
class FirstLinesSent {
 public:
  std::optional<std::string> find(std::string_view thread_key) const;
  void put(std::string_view thread_key, std::string line);
  // Records the line unless the thread has one already; false then.
  bool put_new(std::string_view thread_key, std::string line);
  void remove(std::string_view thread_key);

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::string, std::less<>> lines_ GUARDED_BY(mu_);
};

// The wait of a channel turn's held line: the turn's serial, and whether the turn reached
// its work without a line of its own, so the held line is wanted now.
struct ChannelFirstLineWait {
  std::uint64_t serial = 0;
  bool line_wanted = false;
};

// What the task of a held line keeps: its turn's serial and the signal that wakes it when
// the line is wanted, the turn's wait ends or a newer turn replaces it.
struct ChannelFirstLineTicket {
  std::uint64_t serial = 0;
  std::shared_ptr<StopSignal> wake;
};

// The waits of the channel threads' current turns, by thread key.
class ChannelFirstLineWaits {
 public:
  // Enters the thread's new turn with the next serial, its flag false; an older turn's wait
  // is replaced and its task woken.
  ChannelFirstLineTicket begin(std::string_view thread_key);
  // Sets the flag of the thread's wait and wakes its task; false when the thread has none.
  bool want_line(std::string_view thread_key);
  // Removes the thread's wait while it still carries `serial`, and wakes its task.
  void end(std::string_view thread_key, std::uint64_t serial);
  std::optional<ChannelFirstLineWait> find(std::string_view thread_key) const;

 private:
  struct Entry {
    ChannelFirstLineWait wait;
    std::shared_ptr<StopSignal> wake;
  };
  mutable qv::Mutex mu_;
  std::uint64_t last_serial_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

struct FirstLineRegistries {
  StartedRuns runs;
  FirstLinesSent sent;
  ChannelFirstLineWaits waits;
};

}  // namespace qv::chat
