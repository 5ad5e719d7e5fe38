#pragma once
// One companion's headless turn in a room or group: a working conversation under the
// turn's own thread key, run through the shared turn preparation.
//
// Thread safety: runs on the caller's task; the chat store has its own locks.

#include <memory>
#include <optional>
#include <string>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/chat/system_text.h"
#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/providers.h"

namespace qv::chat {
struct ChatApp;
}

namespace qv::rooms {

struct HeadlessTurn {
  std::string thread_key;
  const companions::Companion* companion = nullptr;
  providers::ResolvedEngine engine;
  std::string text;         // the person's message of the turn
  std::string memory_text;  // what the remembered facts are chosen for
  // What the turn's observers read (`chat::PrepareRequest::observed_text`): `text` when unset.
  std::optional<std::string> observed_text;
  std::optional<Json> context;
  std::shared_ptr<StopSignal> stop;
  chat::TurnSurface surface = chat::TurnSurface::messaging;
};

// The final reply text, or the turn's error text.
Task<Result<std::string>> run_headless_turn(chat::ChatApp& app, HeadlessTurn turn);

}  // namespace qv::rooms
