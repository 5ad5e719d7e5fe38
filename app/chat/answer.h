#pragma once
// The chat path of one message: `answer_chat_message` takes one message to a companion (the
// person's from `chat_send` or the queued-turn worker, or a channel chat's), guards its slot,
// chooses the engine and the conversation, assembles the companion's part of the system
// text, runs the turn through turn preparation and gives back the reply.
//
//   qv::chat::ChatApp app{...};                 // the program's services
//   qv::chat::ChatMessage message;
//   message.companion_id = "quon"; message.text = "hello";
//   auto reply = co_await qv::chat::answer_chat_message(app, std::move(message), *app.abort);
//   // reply.ok(): reply->text, reply->progress; else reply.error().message
//
// Thread safety: many paths run at once, one per run record; the busy byte of the record
// makes each record exclusive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/extension/ability.h"
#include "app/async/task.h"
#include "app/chat/chat_message.h"
#include "app/chat/learning_capture.h"
#include "app/chat/turn_loop.h"
#include "app/companions/mentions.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/providers.h"

namespace qv::tools {
struct ToolDefinitionSources;
class ToolExecutorRegistry;
}

namespace qv::settings {
class Shared;
struct Settings;
}
namespace qv::companions {
struct Companion;
struct CompanionSettings;
class CompanionsStore;
}
namespace qv::platform {
class CredentialStore;
}
namespace qv::providers {
struct ProviderIo;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::background {
struct BackgroundTask;
class StartQueue;
struct BackgroundRegistries;
struct BackgroundControls;
}

namespace qv::decision {
struct DecisionEngine;
}

namespace qv::chat {

struct Chat;
struct ChatAbort;
class BackgroundRuns;
class AppConnections;
class BusyRouter;
class PersonActs;
class SharedMemoryTurns;
class SkillTurns;
class TaskEnds;

// The application handle of the chat path: the managed states and the program's services.
// Every pointer is required unless its line says otherwise; the objects outlive every turn.
struct ChatApp {
  AsyncRuntime* runtime = nullptr;
  ipc::EventSink* events = nullptr;
  settings::Shared* shared = nullptr;
  const companions::CompanionsStore* companion_store = nullptr;  // companions.db
  Chat* chat = nullptr;
  ChatAbort* abort = nullptr;
  providers::ProviderIo* io = nullptr;              // provider requests and streams
  // The turn loop's services; its `io` and `events` are filled from the fields above.
  TurnServices turn;
  // The shared memory's recall, consent revision, capture and vectors; null: no shared memory.
  const SharedMemoryTurns* shared_memory = nullptr;
  // The other modules' definitions a turn's tool list takes in; null: none.
  const tools::ToolDefinitionSources* tool_sources = nullptr;
  // The tools' executors by route, through which a goal's verification runs; null: none.
  const tools::ToolExecutorRegistry* tool_routes = nullptr;
  // What gathers a turn's outside tools at its start; null: none is ever admitted.
  const extension::ConnectorSource* connectors = nullptr;
  // The background start pass and the stop signals of the tasks started here; null: no
  // message is handed to background work.
  background::StartQueue* starts = nullptr;
  BackgroundRuns* background_runs = nullptr;
  background::BackgroundRegistries* background_registries = nullptr;  // null: pauses and stalls not told apart
  // Pause, resume and restart of background tasks; null: a reply or a pause or continue
  // word reaches no task.
  background::BackgroundControls* task_controls = nullptr;
  // Routes a message that arrives while the companion works; null: never routed.
  const BusyRouter* busy_router = nullptr;
  // The saved connections for "@app:" references; null: no account is connected.
  const AppConnections* app_connections = nullptr;
  // The submit's check of "@skill:" references, and skill learning after turns; null: the
  // references are not checked and turns teach no skills.
  const SkillTurns* skills = nullptr;
  // Told that the person sent a message; null: nothing counts the companions' own runs.
  const PersonActs* person_acts = nullptr;
  // Told of a background task's end delivered into its conversation; null: nobody is told.
  const TaskEnds* task_ends = nullptr;
  // The decision model's small questions of a turn (the connector suggestion); null: none is asked.
  const decision::DecisionEngine* decisions = nullptr;
};

// `ChatReply`: the reply text and the progress lines of the turn. A channel message's reply
// also names the engine it ran on, and a turn of it that ran and failed is told in `failure`
// (for a desktop message that is the entry's failure).
struct ChatReply {
  std::string text;
  std::vector<std::string> progress;
  std::string model;
  std::string engine_label;
  std::optional<std::string> failure;
};

OrderedJson chat_reply_json(const ChatReply& reply);

// The front end's reply of a turn: its text, and as progress lines what it said it was about
// to do (each published intent) followed by its notes.
ChatReply chat_reply_of(TurnReply reply);


// "You are {name}, a Quonvelli companion. Speak as yourself.", the companion's instructions,
// its notes when asked, and the rule on other companions.
std::string companion_persona_prompt(const companions::Companion& companion, bool include_notes);

// What the companion remembers for `text`: its saved preferences that fit the prompt, then the
// facts that match `text`; "" when nothing fits. memory.db is read on the runtime's blocking
// pool.
Task<std::string> companion_memory_facts(Chat& chat, AsyncRuntime* runtime, std::string_view companion_id,
                                         std::string_view text);

// The companion part of the system text of a turn outside the chat path (rooms, groups,
// exchanges, side tasks, live assist): the persona with the user's notes, then
// `companion_memory_facts` for `text`. The chat path's own turns take the same facts from its
// `memory` turn observer instead, so no turn carries them twice.
Task<std::string> companion_prompt_with_memory(ChatApp& app, const companions::Companion& companion,
                                               std::string_view text);

// Stores the opening message of an exchange in the target's thread, marked so that later
// provider requests leave it out.
void append_user_message(Chat& chat, std::string_view thread_key, std::string_view text);

// The voice-call note and the phone-talk rule for a spoken message, or none when the
// language does not qualify (blank, over 32 characters, or other than letters, blanks, "(",
// ")" and "-").
std::optional<std::string> voice_call_note(std::string_view voice_language);

// Runs the message as a turn in the slot `run` (the main `ChatAbort` or a parallel slot of
// the queued-turn worker; a channel message registers as an outside run of the main one).
// Every failure is a sentence for the user; a channel message fails only when its turn could
// not start: the companion, its engine or the thread's conversation did not load.
Task<Result<ChatReply>> answer_chat_message(ChatApp& app, ChatMessage message, ChatAbort& run);

}  // namespace qv::chat
