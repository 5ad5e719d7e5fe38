// The turn's first line on the provider rounds: the frame says it, with the asker that
// writes it and the step lines on the turn's engine.

#include "app/chat/turn/turn.h"
#include "app/providers/chat.h"

namespace qv::chat::turn {

LineAsker Turn::line_asker() const {
  if (s_.io == nullptr || s_.io->credentials == nullptr) return {};
  return step_line_asker(*s_.io, engine());
}

Task<void> Turn::say_turn_first_line(const std::vector<ToolCall>& calls, const std::string& text) {
  co_await f_.say_first_line(calls, text, line_asker());
}

}  // namespace qv::chat::turn
