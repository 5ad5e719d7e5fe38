#pragma once
// The one-shot model request the meeting summariser makes. The meetings area sits beside the
// providers, so the program manages an implementation over them; without one the summary
// commands say so.
//
// Thread safety: implementations may be called from any thread, and several asks of one
// resolved model may run at the same time.

#include <functional>
#include <string>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::settings {
struct Settings;
}

namespace qv::meetings {

class SummaryModel {
 public:
  // One request: the system and user texts give the reply text unchanged, or the provider's
  // sentence (180 seconds, 4,096 output tokens, purpose "summary").
  using Ask = std::function<Task<Result<std::string>>(std::string system, std::string user)>;

  virtual ~SummaryModel() = default;
  // The provider and model that the `chatProvider` setting names, or why there is none.
  virtual Result<Ask> resolve(const settings::Settings& settings, ipc::EventSink& events, AsyncRuntime& runtime) = 0;
};

}  // namespace qv::meetings
