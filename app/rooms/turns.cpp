/*
 * Runs one companion's turn from start to finish and gives back the reply text. It opens the
 * conversation for the thread key on the blocking runner, registers it as the turn's session,
 * builds the request from the companion's settings and waits for the shared preparation.
 */
#include "app/rooms/turns.h"

#include "app/async/blocking.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/prepare.h"
#include "app/chat/run_guard.h"

namespace qv::rooms {

Task<Result<std::string>> run_headless_turn(chat::ChatApp& app, HeadlessTurn turn) {
  chat::Chat& chat = *app.chat;
  // memory.db waits on the disk.
  auto open = [&chat, &turn] { return chat::ensure_thread_conversation(chat, turn.thread_key); };
  auto conversation = co_await run_blocking_on(app.runtime, std::move(open));
  if (!conversation) co_return std::move(conversation).error();
  chat::TurnSessionGuard pin = chat::register_turn_session(chat, turn.thread_key, *conversation);
  chat::PrepareRequest request;
  request.context = std::move(turn.context);
  request.text = std::move(turn.text);
  request.observed_text = std::move(turn.observed_text);
  request.chat = &chat;
  request.thread_key = turn.thread_key;
  request.engine = std::move(turn.engine);
  request.companion_prompt = co_await chat::companion_prompt_with_memory(app, *turn.companion, turn.memory_text);
  request.companion_id = turn.companion->id;
  request.stop_flag = turn.stop;
  request.computer_use = turn.companion->computer_use;
  request.coding_tools = turn.companion->coding_tools;
  request.connectors = turn.companion->mcp_tools;
  request.surface = turn.surface;
  auto outcome = co_await chat::prepare_turn(app, std::move(request));
  // The session registration is held across both awaits above and given up before the outcome is
  // looked at, so success and failure release it at the same point.
  pin.release();
  if (!outcome) co_return std::move(outcome).error();
  co_return std::move(outcome->text);
}

}  // namespace qv::rooms
