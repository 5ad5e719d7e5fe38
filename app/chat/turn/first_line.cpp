// The turn's first line: what the person of a chat thread, a room or a channel chat hears
// before the turn's tools run, and the asker that writes it and the step lines.

#include "app/chat/chat.h"
#include "app/chat/first_lines.h"
#include "app/chat/thread_states.h"
#include "app/chat/turn/turn.h"
#include "app/providers/chat.h"
#include "app/providers/reply_reading.h"

namespace qv::chat::turn {

LineAsker Turn::line_asker() const {
  if (s_.io == nullptr || s_.io->credentials == nullptr) return {};
  return step_line_asker(*s_.io, engine());
}

// Once per turn, before its tools run, the person of a live chat thread, a room or a channel
// chat hears what the companion is about to do. A background task's or a goal's turn says
// nothing here.
Task<void> Turn::say_turn_first_line(const std::vector<ToolCall>& calls, const std::string& text) {
  if (r_.chat == nullptr || !r_.companion_id || r_.background_task_id || r_.goal_prompt) co_return;
  const bool channel = s_.channel_lines.route && s_.channel_lines.route(r_.thread_key).has_value();
  RoomLinePoster room;
  if (!channel && s_.room_first_line) room = s_.room_first_line(r_.thread_key);
  if (!channel && !room && !r_.chat->thread_states.find(r_.thread_key)) co_return;
  st_.first_line_said = true;
  std::vector<std::string> running;
  for (const auto& call : calls) running.push_back(providers::label_with_preview(call.name, dump_json(call.arguments)));
  LineAsker ask = line_asker();
  FirstLineStart started;
  if (channel)
    started = say_channel_first_line(*r_.chat, s_.first_lines, s_.channel_lines, std::move(ask), r_.thread_key, text,
                                     std::move(running));
  else if (room)
    started = say_room_first_line(*r_.chat, s_.first_lines, std::move(ask), r_.thread_key, st_.run_id, text,
                                  std::move(running), std::move(room));
  else
    started = say_first_line(*r_.chat, s_.events, s_.first_lines, std::move(ask), r_.thread_key, st_.run_id, text,
                             std::move(running));
  if (!started.late) co_return;
  co_await spawn(std::move(*started.late), "first line");
}

}  // namespace qv::chat::turn
