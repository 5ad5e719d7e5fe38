#pragma once
// What the message gate, the reply turn and the dispatcher need of the rest of the program:
// the live settings, the event sink, the time source, and the ports of the areas above (the
// companion turn of the chat engine, the decision model, approvals, ...). The program fills
// one `ChannelServices` in the channel state before the first runner starts; tests fill
// their own.
//
// Thread safety: filled once before use and read-only afterwards; what it points at may be
// called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channels/ports.h"
#include "app/chat/chat_message.h"
#include "app/chat/reply_route.h"
#include "app/extension/ability.h"
#include "app/async/task.h"
#include "app/async/stop_signal.h"
#include "app/async/time_source.h"
#include "app/companions/store.h"
#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}
namespace qv::settings {
class Shared;
}

namespace qv::channels {

struct ChannelConnection;
struct InboundMessage;
struct Abilities;
struct ButtonMenu;

// A turn that ran: its reply, or the sentence it failed with, and the engine it ran on.
struct ChannelTurnRun {
  std::optional<std::string> failure;
  std::string reply;
  std::string model;
  std::string engine_label;
};

// A channel chat's thread while the decision model routes its message and the turn runs:
// the registry of running threads knows it by this record.
struct RunningChannelThread {
  std::string thread_key;
  std::string companion_id;
  std::string connection_id;
  std::string chat_key;
  std::string message;  // the message's first 300 characters
};

// One background task a chat handed over, as /tasks lists it and the reply turn reads it.
struct ChatTask {
  std::string id;
  std::string title;
  std::string status;
  std::int64_t created_at = 0;  // Unix milliseconds
};

// The urgency rating of a message by the decision model.
struct UrgencyRating {
  std::string label;  // "routine", "important" or "urgent"
  double confidence = 0;
};

struct ChannelServices {
  ipc::EventSink* events = nullptr;  // null: nothing is emitted
  // The live settings record; null until the start gives it: nothing reads as paused, and
  // each reader keeps its answer for a program without it.
  const settings::Shared* settings = nullptr;
  const companions::CompanionsStore* companions = nullptr;  // the program's companions.db
  // The ports of the areas above (`ports.h`); the channels module takes each with `need`, so
  // in the program none is null once the modules are installed. A null one in a test: the
  // chat engine is unavailable, the decision model has no route, threads are not entered,
  // a message never joins running work, approvals stay in the program, no menu is offered,
  // no text is a command.
  ChannelChat* chat = nullptr;
  ChannelDecisions* decisions = nullptr;
  RunningThreads* running_threads = nullptr;
  ChatTasks* tasks = nullptr;
  ChannelApprovals* approvals = nullptr;
  ModelMenus* model_menus = nullptr;
  CommandAnswers* commands = nullptr;
  // The clocks and the waits (between typing signals, back-offs, polls); never null. The
  // program keeps the system's, tests give their own.
  const TimeSource* time = &system_time();

  std::int64_t unix_ms() const { return static_cast<std::int64_t>(time->unix_ms()); }
  std::int64_t unix_s() const { return unix_ms() / 1000; }
  bool paused_all() const;
};

}  // namespace qv::channels
