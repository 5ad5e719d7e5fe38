#pragma once
// What the approval gate needs of the areas above it: the asking turn's origin, served by the
// area that runs turns and taken by every gate path (the tools', the connectors', 1Password's),
// and the gate itself as the running program wires it.
//
// Thread safety: every method may be called from any thread, by several gates at once.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/json.h"

namespace qv::ipc {
class EventSink;
}
namespace qv::settings {
struct Settings;
}

namespace qv::approvals {

struct ApprovalAction;
struct GateOutcome;
struct TurnScope;

class RunOrigins {
 public:
  virtual ~RunOrigins() = default;
  // True when the run or one of its parents read content from outside.
  virtual bool outside_content_seen(std::string_view run_id) const = 0;
  // "Asked from {} by {}." while a channel message's turn runs in the conversation.
  virtual std::optional<std::string> channel_origin(std::string_view conversation_id) const = 0;
};

// The gate as the program asks it, with the live settings and the cards shown wherever the
// turn's conversation is (a channel chat too). `events` may be null: no card is shown then.
class ApprovalAsker {
 public:
  virtual ~ApprovalAsker() = default;
  virtual Task<GateOutcome> ask(ApprovalAction action, OrderedJson input, ipc::EventSink* events,
                                std::optional<TurnScope> scope) const = 0;
  // The same, decided with the settings the caller read for its own checks (a connector
  // operation's copy may carry a policy changed for this one call).
  virtual Task<GateOutcome> ask_with(ApprovalAction action, OrderedJson input, settings::Settings settings,
                                     ipc::EventSink* events, std::optional<TurnScope> scope) const = 0;
};

// What the Control section reads and starts beyond the settings, served by the module that
// owns the updates.
class ControlSurroundings {
 public:
  virtual ~ControlSurroundings() = default;
  // A coding-agent CLI is on the PATH.
  virtual bool cli_installed() const = 0;
  // {version, url, notes} of the newest update found, or null.
  virtual OrderedJson newest_update() const = 0;
  virtual void start_update_check(ipc::EventSink& events) const = 0;
};

}  // namespace qv::approvals
