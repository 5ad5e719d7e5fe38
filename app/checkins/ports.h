#pragma once
// What the check-ins take from the program above them. Reflection after a room or group run
// asks the rooms' side: the setting, the store of its marks, the autonomy limit, the
// reflecting companion and the windows. Whether a conversation is on screen asks the
// windows which one is in front.
//
// Thread safety: every method may be called from a run's thread and from the runtime at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/core/store_file.h"

namespace qv::checkins {

class ReflectionHost {
 public:
  virtual ~ReflectionHost() = default;
  // Settings `roomReflection` on and the companions not paused.
  virtual bool enabled() const = 0;
  // companions.db, where `reflection_marks` lives.
  virtual Result<LentDb> open_marks() const = 0;
  // The autonomy limit: none when the run may go on, else the limit's sentence.
  virtual std::optional<std::string> claim(std::string_view label, std::string_view detail) const = 0;
  // The reflecting companion's answer text for the instructions and the request.
  virtual Task<Result<std::string>> ask(std::string companion_id, std::string system, std::string user) const = 0;
  // A change was proposed: the number of pending wiki changes.
  virtual void wiki_changed(std::int64_t pending) const = 0;
};

class WorkspaceFront {
 public:
  virtual ~WorkspaceFront() = default;
  // The workspace window is shown and has the focus.
  virtual bool workspace_in_front() const = 0;
};

}  // namespace qv::checkins
