#pragma once
// The chat path of one message: `answer_chat_message` takes one message the person wrote to
// a companion (from `chat_send` or the queued-turn worker), guards the companion's slot,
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/extension/ability.h"
#include "app/async/task.h"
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
namespace qv::meetings {
class TranscriptState;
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
struct CheckBackLookServices;
}

namespace qv::chat {

struct Chat;
struct ChatAbort;
class BackgroundRuns;

// The application handle of the chat path: the managed states and the program's services.
// Every pointer but `transcript` is required; the objects outlive every turn.
struct ChatApp {
  AsyncRuntime* runtime = nullptr;
  ipc::EventSink* events = nullptr;
  settings::Shared* shared = nullptr;
  const companions::CompanionsStore* companion_store = nullptr;  // companions.db
  Chat* chat = nullptr;
  ChatAbort* abort = nullptr;
  meetings::TranscriptState* transcript = nullptr;  // null: no live meeting
  providers::ProviderIo* io = nullptr;              // provider requests and streams
  // The turn loop's services; its `io` and `events` are filled from the fields above.
  TurnServices turn;
  // The vector of the person's message from the local semantic model, or none (model off,
  // busy or slow); empty: no semantic model. The program wires the shared memory's.
  std::function<Task<std::optional<std::vector<float>>>(AsyncRuntime&, ipc::EventSink&, std::string)> embed_query;
  // The shared memories of the program's own project for a message, as the recall text; ""
  // when none may or should be offered. Empty: no shared memory.
  std::function<Task<std::string>(AsyncRuntime&, ipc::EventSink&, std::string)> recall_shared_memory;
  // The shared memory's consent revision now, which a turn notes when it starts; none while
  // the store is closed. Empty: no shared memory.
  std::function<std::optional<std::uint64_t>()> shared_memory_revision;
  // Hands a finished exchange of a companion (its conversation or thread, the person's text,
  // the reply, the revision noted at the start) to the shared memory's capture, which runs
  // on its own and drops it when the consent moved on. Empty: nothing is captured.
  std::function<void(AsyncRuntime&, ipc::EventSink&, std::string session, std::string prompt, std::string reply,
                     std::uint64_t revision)>
      observe_shared_memory;
  // Gives the companion's new memory excerpts their vectors, on its own. Empty: none.
  std::function<void(AsyncRuntime&, ipc::EventSink&, std::string companion_id)> embed_excerpts;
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
  // How a check-back's look records its outcome with the watch; null: looks go unrecorded.
  std::shared_ptr<const background::CheckBackLookServices> check_back_looks;
  // Whether a message that arrives while the companion works belongs to that work:
  // "independent", "same_task", or none without an answer (or without a routing route).
  // The program wires the decision model's; empty: never routed.
  std::function<Task<std::optional<std::string>>(std::string running, std::string message)> route_while_busy;
  // The saved connections as the companion's "@app:" references read them, or the sentence
  // why they cannot be read. Empty: no account is connected.
  std::function<Result<std::vector<companions::AppConnection>>(const companions::Companion&)> app_connections;
  // The skills a message names with "@skill:": none, the block for the turn's context, or the
  // sentence that refuses the message. Empty: references are not looked up.
  std::function<Result<std::optional<std::string>>(std::string_view text, std::string_view companion_id)>
      skill_references;
  // Skill learning after a companion's turn: the lesson of the message and the background
  // review. Empty: turns teach no skills.
  std::function<void(TurnLesson)> learn_skills;
  // The person sent a message: the runs companions start on their own count from zero
  // again. Empty: nothing counts them.
  std::function<void()> person_acted;
  // A background task's end was delivered into its conversation, with its status. Empty:
  // nobody is told.
  std::function<void(const background::BackgroundTask&, std::string_view status)> task_ended;
  // Test seam for the turn itself; empty: `run_chat_turn`.
  std::function<Task<TurnOutcome>(TurnServices&, TurnRequest)> run_turn;
};

// One message of the person, as `chat_send` and the queued-turn worker hand it over.
struct ChatMessage {
  std::optional<Json> context;               // the attached file, window or GIF (`ChatContext`)
  std::string companion_id;
  std::string text;                          // as received, not trimmed
  std::optional<std::string> reply_to;       // `quonvelli_message_id` of the message answered
  std::optional<std::string> vault_grant;    // the vault item shared for this one response
  std::optional<std::string> voice_language;
  std::optional<std::string> conversation_id;  // none: the thread's active conversation
  bool goal_internal = false;                // written by the goal machinery
};

// `ChatReply`: the reply text and the progress lines of the turn.
struct ChatReply {
  std::string text;
  std::vector<std::string> progress;
};

Json chat_reply_json(const ChatReply& reply);

// The front end's reply of a turn: its text, and as progress lines what it said it was about
// to do (each published intent) followed by its notes.
ChatReply chat_reply_of(TurnReply reply);


// "You are {name}, a Quonvelli companion. Speak as yourself.", the companion's instructions,
// its notes when asked, and the rule on other companions.
std::string companion_persona_prompt(const companions::Companion& companion, bool include_notes);

// The companion part of a system text for turns outside the chat path: the persona with the
// user's notes, then the companion's memory facts for the message (none are kept yet).
std::string companion_prompt_with_memory(Chat& chat, const companions::Companion& companion, std::string_view text);

// Stores the opening message of an exchange in the target's thread, marked so that later
// provider requests leave it out.
void append_user_message(Chat& chat, std::string_view thread_key, std::string_view text);

// The voice-call note and the phone-talk rule for a spoken message, or none when the
// language does not qualify (blank, over 32 characters, or other than letters, blanks, "(",
// ")" and "-").
std::optional<std::string> voice_call_note(std::string_view voice_language);

// A message that reached a companion from outside the desktop (a channel chat): it runs in
// its own thread, beside the desktop chat, with the caller's part of the system text.
struct OutsideMessage {
  std::string companion_id;
  std::string thread_key;
  std::string text;
  std::string system_text;  // appended after the companion's persona
  bool computer_use = false;
  bool coding_tools = false;
  bool connectors = false;
  std::vector<extension::ToolAbility> withheld_abilities;  // their tools are left out of the turn's
  bool channel = false;  // the message came through a messaging channel
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  // The owner's own chat with learning on: a reply that is neither empty nor a quiet
  // hand-off teaches the companion as a desktop turn does.
  bool learn = false;
};

// The turn's outcome with the engine it ran on.
struct OutsideReply {
  TurnOutcome turn;
  std::string model;
  std::string engine_label;
};

// Fails only when the turn could not start: the companion, its engine or the thread's
// conversation did not load.
Task<Result<OutsideReply>> answer_outside_message(ChatApp& app, OutsideMessage message);

// Runs the message as a turn in the slot `run` (the main `ChatAbort` or a parallel slot of
// the queued-turn worker). Every failure is a sentence for the user.
Task<Result<ChatReply>> answer_chat_message(ChatApp& app, ChatMessage message, ChatAbort& run);

}  // namespace qv::chat
