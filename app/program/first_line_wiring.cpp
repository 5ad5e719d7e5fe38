#include "app/program/first_line_wiring.h"

#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/first_lines.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/program/background_wiring.h"
#include "app/rooms/run_state.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"

namespace qv::program {

namespace {

// Posts the line into the room of the turn's registration, as the companion's message.
void post_room_first_line(ipc::EventSink* events, const settings::Shared* shared, const rooms::ThreadInfo& turn,
                          const std::string& line) {
  auto companion = companions::load_companion(turn.companion_id, companions::companion_settings(shared->settings()));
  if (!companion) return;
  auto posted = rooms::post_room_message(turn.owner_id, turn.run_id, companion->id, companion->name, line, turn.parent_id);
  if (!posted) {
    log_line("ui  a room turn's first line could not be saved: {}", posted.error().message);
    return;
  }
  rooms::emit_room_turn(*events, *posted);
  events->emit_all("room-changed", nullptr);
  log_line("ui  a room turn said its first line before its work");
}

}  // namespace

void wire_first_lines(const AppHandle& app) {
  chat::ChatApp* chat_app = chat_app_of(app);
  if (chat_app == nullptr) return;
  ipc::EventSink* events = app.events;
  const settings::Shared* shared = chat_app->shared;
  chat_app->turn.room_first_line = [events, shared](std::string_view thread_key) -> chat::RoomLinePoster {
    auto turn = rooms::registered_thread_info(thread_key);
    if (!turn || turn->group) return {};
    return [events, shared, turn = std::move(*turn)](const std::string& line) {
      post_room_first_line(events, shared, turn, line);
    };
  };
}

}  // namespace qv::program
