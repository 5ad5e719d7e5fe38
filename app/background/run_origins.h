#pragma once
// Where a side task's work came from when its result must go back somewhere other than the
// companion's conversation (a room, a group, a paired messaging chat), kept by the task's
// child thread key until the task runs. The record is filled by the turn that hands its work
// off and read by the code that delivers the result; this registry only keeps it.
//
// Thread safety: every member may be called from any thread; one lock, held for one step.

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/thread_annotations.h"

namespace qv::background {

enum class RunOriginKind { room, group, paired_chat };

// Five texts whose meaning belongs to the code that fills and reads them, except two:
// `texts[1]` is the room's or group's id and `texts[4]` becomes the side task's title.
struct RunOrigin {
  std::array<std::string, 5> texts;
  std::optional<std::string> extra;
  RunOriginKind kind = RunOriginKind::room;

  const std::string& place_id() const { return texts[1]; }
  const std::string& title() const { return texts[4]; }
};

class RunOriginRegistry {
 public:
  // Stores the record under the key; a record already there is returned (and the key kept).
  std::optional<RunOrigin> insert(std::string_view key, RunOrigin origin);
  std::optional<RunOrigin> find(std::string_view key) const;
  // Removes the key's record and returns it.
  std::optional<RunOrigin> take(std::string_view key);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RunOrigin, std::less<>> origins_ GUARDED_BY(mutex_);
};

}  // namespace qv::background
