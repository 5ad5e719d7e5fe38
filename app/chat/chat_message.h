#pragma once
// One message to a companion, as every turn of a conversation takes it: the person's own from
// `chat_send` and the queued-turn worker, or one a channel chat hands over. Kept apart from the
// chat path so that the channel core can name it without the turn's headers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/core/json.h"
#include "app/extension/ability.h"
#include "app/extension/turn_decisions.h"

namespace qv::chat {

struct ChatMessage {
  std::optional<Json> context;               // the attached file, window or GIF (`ChatContext`)
  std::string companion_id;
  std::string text;                          // as received, not trimmed
  std::optional<std::string> reply_to;       // `quonvelli_message_id` of the message answered
  std::optional<std::string> vault_grant;    // the vault item shared for this one response
  std::optional<std::string> voice_language;
  std::optional<std::string> conversation_id;  // none: the thread's active conversation
  bool goal_internal = false;                // written by the goal machinery

  // A channel chat's message runs in its own thread beside the desktop chat, registered as an
  // outside run, with the caller's part of the system text and its tool switches; the fields
  // below count only for it.
  bool channel = false;
  std::string thread_key;
  std::string system_text;    // appended after the companion's persona
  bool computer_use = false;  // the tool families the chat's abilities leave on
  bool coding_tools = false;
  bool connectors = false;
  std::vector<extension::ToolAbility> withheld_abilities;  // their tools are left out of the turn's
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  // The owner's own chat with learning on: a reply that is neither empty nor a quiet
  // hand-off teaches the companion as a desktop turn does.
  bool learn = false;
  // The chat's abilities: `memory` brings the companion's recent discussion, app references,
  // memory facts and decision advice into the turn, `skills` its skill references. An owner's
  // turn with memory keeps the companion's memory tools (`owner_memory`).
  bool memory = false;
  bool skills = false;
  bool owner_memory = false;
  // The owner's message's decision-model consultations, the routing's before the turn
  // included: the turn adds its own and keeps them with the message. None: a channel turn
  // keeps none (a guest's).
  std::shared_ptr<extension::TurnDecisions> decisions;
};

}  // namespace qv::chat
