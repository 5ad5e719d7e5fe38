#pragma once
// What the companions take from the chat above them: whether a chat turn runs, which a
// delete waits for. The chat's module manages it.
//
// Thread safety: may be called from any command at once.

namespace qv::companions {

class RunningTurns {
 public:
  virtual ~RunningTurns() = default;
  // True while any chat turn runs (the registry of running turns).
  virtual bool any_turn_running() const = 0;
};

}  // namespace qv::companions
