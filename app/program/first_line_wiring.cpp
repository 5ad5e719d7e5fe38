/*
 * Lets a room turn post its first line into the room before the rest of its work. The wiring sets
 * one function on the chat app's turn services; given a thread key, it returns a poster for a
 * registered room thread and an empty one for anything else. The poster saves the line as the
 * companion's message and then announces it. It must run after the chat parts and the rooms' run
 * state are managed, or the function is not set.
 */
#include "app/program/first_line_wiring.h"

#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/first_lines.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/chat/commands.h"
#include "app/chat/run_guard.h"
#include "app/providers/commands/commands.h"
#include "app/rooms/run_state.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"

namespace qv::program {

namespace {

// The chat path of the running program, once its parts are managed; null before.
chat::ChatApp* chat_app_of(const AppHandle& app) {
  auto* shared = app.state->find<settings::Shared>();
  auto* chat = app.state->find<chat::Chat>();
  auto* abort = app.state->find<chat::ChatAbort>();
  auto* commands = app.state->find<chat::ChatCommandsState>();
  auto* providers = app.state->find<providers::commands::ProvidersCommandsState>();
  if (!shared || !chat || !abort || !commands || !providers || !app.runtime || !app.events) return nullptr;
  return &commands->app(*app.state, *app.events, *app.runtime, *shared, *chat, *abort, *providers);
}

// Posts the line into the room of the turn's registration, as the companion's message.
void post_room_first_line(const companions::CompanionsStore& store, ipc::EventSink* events, const settings::Shared* shared, const rooms::ThreadInfo& turn,
                          const std::string& line) {
  // Loaded for each line with the settings of that moment, so the message carries the companion's
  // current name. A companion that cannot be loaded, for instance because it was deleted, posts
  // nothing.
  auto companion = companions::load_companion(store, turn.companion_id, companions::companion_settings(shared->settings()));
  if (!companion) return;
  auto posted = rooms::post_room_message(store, turn.owner_id, turn.run_id, companion->id, companion->name, line, turn.parent_id);
  if (!posted) {
    log_line("ui  a room turn's first line could not be saved: {}", posted.error().message);
    return;
  }
  // Sent only after the message was saved, so a listener that reloads the room on the event finds
  // the line there.
  rooms::emit_room_turn(*events, *posted);
  events->emit_all("room-changed", nullptr);
  log_line("ui  a room turn said its first line before its work");
}

}  // namespace

void wire_first_lines(const AppHandle& app) {
  chat::ChatApp* chat_app = chat_app_of(app);
  auto* runs = app.state->find<rooms::RunState>();
  if (chat_app == nullptr || runs == nullptr) return;
  ipc::EventSink* events = app.events;
  const settings::Shared* shared = chat_app->shared;
  const companions::CompanionsStore* store = chat_app->companion_store;
  // Runs per thread key, when a turn asks, because a room's thread is registered only while the
  // program runs.
  chat_app->turn.room_first_line = [events, shared, store, runs](std::string_view thread_key) -> chat::RoomLinePoster {
    auto turn = runs->registered_thread(thread_key);
    if (!turn || turn->kind != rooms::ThreadKind::room) return {};
    // The poster keeps the registration by value, so it needs no second lookup when the line is
    // ready and still knows its room, run and parent.
    return [events, shared, store, turn = std::move(*turn)](const std::string& line) {
      post_room_first_line(*store, events, shared, turn, line);
    };
  };
}

}  // namespace qv::program
