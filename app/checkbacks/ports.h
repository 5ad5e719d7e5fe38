#pragma once
// What the check-back pass takes from the program around it: the `checkBacks` setting, the
// reads of a connected app and of the subscription windows, whether a look already runs, and
// the start of a look as a background task; and where the end of a watch is posted and
// raised. The scheduled runs implement both and hand them to the services they build.
//
// Thread safety: passes may overlap, so every method may be called from several at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/checkbacks/sources.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::checkbacks {

struct CheckBack;

class LookHost {
 public:
  virtual ~LookHost() = default;
  virtual bool enabled() const = 0;  // the `checkBacks` setting
  // One read of a connected app's operation for the companion: the answer or the error.
  virtual Result<OrderedJson> poll(std::string_view companion_id, std::string_view connector,
                                   std::string_view operation, const OrderedJson& input) const = 0;
  virtual Result<std::vector<PlanWindow>> plan_windows() const = 0;
  // Whether a look task of the routine id is queued, running or cancelling; a failure is yes.
  virtual bool busy(std::string_view routine_id) const = 0;
  // Passes the gates and queues the look: the task id, or the start error.
  virtual Result<std::string> start_look(const CheckBack& watch, const std::string& prompt) const = 0;
};

// Whether a companion may poll an app operation, for the check-back tool.
class SourceCheck {
 public:
  virtual ~SourceCheck() = default;
  virtual Result<void> check(std::string_view companion_id, std::string_view connector, std::string_view operation,
                             const OrderedJson& input) const = 0;
};

class EndHost {
 public:
  virtual ~EndHost() = default;
  // Stores the end message into the watch's conversation and tells the windows; best effort,
  // it logs its own failures.
  virtual void post_message(const CheckBack& watch, const OrderedJson& message) const = 0;
  // Raises the check-in of an ending ("check_back_done" or "check_back_needs_you") when
  // check-ins are on for this companion, and logs the outcome.
  virtual void raise_checkin(const CheckBack& watch, std::string_view kind, std::string_view end_text,
                             std::int64_t now_ms) const = 0;
};

}  // namespace qv::checkbacks
