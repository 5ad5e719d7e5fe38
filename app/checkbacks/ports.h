#pragma once
// What the check-back pass takes from the program around it: the `checkBacks` setting, the
// reads of a connected app and of the subscription windows, whether a look already runs, and
// the start of a look as a background task. The scheduled runs implement it and hand it to
// the pass they build.
//
// Thread safety: passes may overlap, so every method may be called from several at once.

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

}  // namespace qv::checkbacks
