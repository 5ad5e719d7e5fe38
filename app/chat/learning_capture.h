#pragma once
// The chat path's call after a companion's reply: what the turn teaches the companion's
// memory (a fact, excerpts), read against the thread's conversation and messages, and what
// skill learning gets of the turn.
//
// Thread safety: reads the thread's cached messages and the run records under their own
// locks, then uses the chat store under its lock; never two at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/providers/providers.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::settings {
class Shared;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::providers {
struct ProviderIo;
}

namespace qv::chat {

struct Chat;
struct ChatApp;
class SkillTurns;

// Hands the exchange to the shared memory: the conversation (or the thread), the person's
// text and the reply.
using ObserveExchange = std::function<void(std::string session, std::string prompt, std::string reply)>;

// A finished turn as skill learning reads it.
struct TurnLesson {
  std::string companion_id, companion_name;
  std::string conversation_id;  // the thread's active conversation, else the thread key
  std::string user_text;
  // The thread's messages as role and text, private ones left out, read when called (only a
  // review that starts asks for them); it reads the chat the capture was given.
  std::function<std::vector<std::pair<std::string, std::string>>()> read_turns;
  bool fact_saved_in_turn = false;
  providers::ResolvedEngine engine;
  AsyncRuntime* runtime = nullptr;
  ipc::EventSink* events = nullptr;
  providers::ProviderIo* io = nullptr;
};

// Who hands the turn to skill learning; `skills` null: no skill learning after turns.
struct SkillLearningStart {
  const SkillTurns* skills = nullptr;
  std::string companion_name;
  providers::ResolvedEngine engine;
  AsyncRuntime* runtime = nullptr;
  ipc::EventSink* events = nullptr;
  providers::ProviderIo* io = nullptr;
};

// `observe` gets the exchange unless the turn read outside content, the thread does not allow
// shared memory or the person's text teaches a skill; `skills` gets the turn unless it read
// outside content.
void capture_after_turn(Chat& chat, const settings::Shared* shared, std::string_view companion_id, std::string_view thread_key,
                        std::string_view user_text, std::string_view reply_text, std::int64_t turn_start_ms,
                        const ObserveExchange& observe = {}, SkillLearningStart skills = {});

// A finished turn of the chat engine that may teach its companion.
struct AppTurn {
  std::string companion_id, companion_name;
  providers::ResolvedEngine engine;
  std::string thread_key;
  std::string user_text, reply_text;
  std::int64_t turn_start_ms = 0;
  std::optional<std::uint64_t> memory_revision;  // the shared memory's when the turn began
};

// `capture_after_turn` with the app's shared memory, skill learning and excerpt vectors; the
// shared memory hears the turn only when its revision is still the one the turn began with.
void capture_app_turn(ChatApp& app, const AppTurn& turn);

}  // namespace qv::chat
