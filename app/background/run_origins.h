#pragma once
// Where a side task's work came from when its result must go back somewhere other than the
// companion's conversation (a room, a group, a paired messaging chat), kept by the task's
// child thread key until the task runs. The record is filled by the turn that hands its work
// off and read by the code that delivers the result; this registry only keeps it.
//
// Thread safety: every member may be called from any thread; one lock, held for one step.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/mutex.h"

namespace qv::background {

// Where a background run came from when a room, a group or a channel turn handed its work
// to the background; its report goes back there instead of into a conversation. The texts'
// meaning belongs to the code that fills and reads them, except `place` (the room's or
// group's id, or the channel connection) and `fifth` (a side task's title).
struct RunOrigin {
  enum class Kind : std::uint8_t { room = 0, group = 1, channel = 2 };
  std::string first;
  std::string place;    // the room id, the group id, or the channel connection
  std::string run;      // the room run or the group run the report joins
  std::string member;   // the companion that did the work (room and group)
  std::string fifth;
  std::optional<std::string> extra;  // room: the thread's message; group: with the message; channel: the chat
  Kind kind = Kind::channel;
  bool operator==(const RunOrigin&) const = default;

  const std::string& place_id() const { return place; }
  const std::string& title() const { return fifth; }
};

// The record as stored with its task: {"kind": 0 room, 1 group or 2 channel, "first",
// "place", "run", "member", "fifth", "extra": text or null}.
std::string write_run_origin_text(const RunOrigin& origin);
// None for a text that is not such a record.
std::optional<RunOrigin> read_run_origin_text(std::string_view text);

// The running turns' origins by thread key (a side task's child key until the task runs).
class RunOriginRegistry {
 public:
  // Stores the record under the key; a record already there is returned (and the key kept).
  std::optional<RunOrigin> insert(std::string_view key, RunOrigin origin);
  std::optional<RunOrigin> find(std::string_view key) const;
  // Removes the key's record and returns it.
  std::optional<RunOrigin> take(std::string_view key);

 private:
  mutable qv::Mutex mutex_;
  std::map<std::string, RunOrigin, std::less<>> origins_ GUARDED_BY(mutex_);
};

}  // namespace qv::background
